#pragma once

#include "docx_package.h"

#include <QString>

#include <pugixml.hpp>

#include <string_view>

// The marked-template format shared by inspection, marking and filling.
namespace nuv::template_format {

inline constexpr std::string_view kResultsTag = "polygraph.results";
inline constexpr std::string_view kQuestionsTag = "polygraph.questions";

// The tag of an area (a content control "sdt" whose properties carry one of
// the two tags), or the empty view for any other node.
std::string_view controlTag(pugi::xml_node node);

// Writes the document into a copy of the package at the output path through
// "<output>.tmp". The root declares the prefix "w" first when it lacks it.
// addedBytes estimates how much the document grew since it was read.
void writePackage(const docx_package::DocxPackage &package, pugi::xml_document &document,
                  const QString &outputPath, qsizetype addedBytes = 0);

} // namespace nuv::template_format
