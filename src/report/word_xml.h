#pragma once

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <string_view>

// Reading and building WordprocessingML with pugixml. Elements and
// attributes are recognised by their local names, whatever their prefix;
// elements and attributes this code creates carry the prefix "w".
namespace nuv::word_xml {

inline constexpr const char *kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The name without its prefix.
inline std::string_view localName(const char *qualifiedName)
{
    const char *colon = std::strchr(qualifiedName, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(qualifiedName);
}

// True for an element with that local name.
inline bool isElement(pugi::xml_node node, std::string_view local)
{
    return node.type() == pugi::node_element && localName(node.name()) == local;
}

// The first child element with the local name, or an empty node.
pugi::xml_node firstChild(pugi::xml_node parent, std::string_view local);

// The first element with the local name below the node, in document order.
pugi::xml_node firstDescendant(pugi::xml_node node, std::string_view local);

// The first attribute with the local name, or an empty attribute.
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local);

// Calls visit(element) for every element below the node, in document order.
template <typename Visit> void forEachDescendant(pugi::xml_node node, std::string_view local, Visit &&visit)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (localName(child.name()) == local)
            visit(child);
        forEachDescendant(child, local, visit);
    }
}

// The texts of the descendant elements with local name "t", joined with the
// separator.
QString runTexts(pugi::xml_node node, QStringView separator);

enum class ParseMode {
    // Every node and all white space, for a part that is written again.
    everything,
    // Elements and their text only, for a part that is only read: no
    // comments or processing instructions, white space only where it is an
    // element's whole text (a run's blank), and an element's leading text
    // kept as the element's value instead of a node of its own.
    structure,
};

// Parses a document part in place: the bytes become the document's text
// storage, so they must outlive it and are changed. Checks what pugixml lets
// pass: exactly one root element and no text outside it; elements nested
// more than a thousand deep are refused as well. Both modes accept the same
// documents. Returns an empty text on success, else the parser's
// description.
std::string parseDocument(pugi::xml_document &document, QByteArray &xml, ParseMode mode);

// The document without indentation; the declaration it was read with is
// kept as it was, none is added. The size hint is the expected length.
QByteArray serialize(const pugi::xml_document &document, qsizetype sizeHint = 0);

// Elements this code creates use the prefix "w": when the root element does
// not declare it, it is declared there for the namespace of the root (the
// main document's own WordprocessingML namespace).
void declareWordPrefix(pugi::xml_document &document);

// A new element "w:<local>" appended to (or inserted into) the parent.
pugi::xml_node appendElement(pugi::xml_node parent, const char *local);
pugi::xml_node prependElement(pugi::xml_node parent, const char *local);

// Sets the value of the element's attribute with that local name, or adds
// "w:<local>" when it has none.
void setAttribute(pugi::xml_node element, const char *local, const char *value);

} // namespace nuv::word_xml
