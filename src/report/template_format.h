#pragma once

#include "docx_package.h"

#include <QString>

#include <pugixml.hpp>

#include <string_view>

// The marked-template format shared by inspection, marking and filling.
namespace nuv::template_format {

inline constexpr std::string_view kResultsTag = "polygraph.results";
inline constexpr std::string_view kQuestionsTag = "polygraph.questions";

// A main document that is no well-formed XML, or has no body.
inline constexpr char16_t kInvalidMainDocumentMessage[] = u"Некорректный XML основного документа.";

// The tag of a content control ("sdt") whose properties carry one of the two
// tags, or the empty view for any other node.
std::string_view controlTag(pugi::xml_node node);

// An area is either such a control at block level (not inside a paragraph),
// whose content holds the area's blocks, or a paragraph that holds nothing
// but such a control (and its paragraph properties, bookmarks and proofing
// marks), as LibreOffice writes its content controls: that paragraph is the
// area's one block. A tagged control inside a paragraph with anything else
// in it is no area and is left alone.
//
// The area's tag for such an element, else the empty view.
std::string_view areaTag(pugi::xml_node node);

// The control of a paragraph that is an area, else an empty node.
pugi::xml_node paragraphAreaControl(pugi::xml_node paragraph);

// Replaces the control inside a paragraph by its content.
void dissolveParagraphControl(pugi::xml_node control);

// Writes the document into a copy of the package at the output path through
// "<output>.tmp". The root declares the prefix "w" first when it lacks it.
// addedBytes estimates how much the document grew since it was read. A stop
// requested meanwhile calls the write off.
void writePackage(const docx_package::DocxPackage &package, pugi::xml_document &document,
                  const QString &outputPath, qsizetype addedBytes = 0, std::stop_token stop = {});

} // namespace nuv::template_format
