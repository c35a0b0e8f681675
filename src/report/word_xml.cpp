#include "word_xml.h"

namespace nuv::word_xml {

pugi::xml_node firstChild(pugi::xml_node parent, std::string_view local)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (isElement(child, local))
            return child;
    }
    return {};
}

pugi::xml_node firstDescendant(pugi::xml_node node, std::string_view local)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (localName(child.name()) == local)
            return child;
        if (const pugi::xml_node found = firstDescendant(child, local))
            return found;
    }
    return {};
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local)
{
    for (pugi::xml_attribute candidate = node.first_attribute(); candidate;
         candidate = candidate.next_attribute()) {
        if (localName(candidate.name()) == local)
            return candidate;
    }
    return {};
}

namespace {

void appendNodeText(std::string &out, pugi::xml_node node)
{
    // An element's own text, when the parser kept it there (structure mode).
    out += node.value();
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            appendNodeText(out, child);
    }
}

} // namespace

QString runTexts(pugi::xml_node node, QStringView separator)
{
    const std::string glue = separator.toUtf8().toStdString();
    std::string out;
    bool first = true;
    forEachDescendant(node, "t", [&](pugi::xml_node text) {
        if (!first)
            out += glue;
        first = false;
        appendNodeText(out, text);
    });
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

namespace {

// Walks over a document recurse once per level of nesting, here and in
// pugixml when it removes a subtree; a deeper document is refused instead of
// running the stack out. Word's own documents stay far below this.
constexpr int kMaxNesting = 1000;

struct NestingCheck : pugi::xml_tree_walker {
    bool for_each(pugi::xml_node &) override { return depth() < kMaxNesting; }
};

} // namespace

std::string parseDocument(pugi::xml_document &document, QByteArray &xml, ParseMode mode)
{
    // parse_fragment keeps text outside the root element as nodes, so it can
    // be refused below instead of being dropped silently. The structure mode
    // reads declarations as well: only then does the parser refuse one that
    // stands inside an element.
    const unsigned options = mode == ParseMode::everything
                                 ? pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment
                                 : pugi::parse_default | pugi::parse_declaration
                                       | pugi::parse_ws_pcdata_single | pugi::parse_fragment;
    // Nothing to parse. An empty QByteArray has no storage of its own: its
    // data() is Qt's shared, read-only empty text, into which the parser
    // would write its end mark below.
    if (xml.isEmpty())
        return "No document element found";
    // The parser takes the buffer's last byte for its own end mark: with the
    // terminating zero that QByteArray keeps after its data counted in, the
    // document's own last character stays (text after the root included).
    // data() detaches, so the bytes and that zero are this array's own.
    char *const text = xml.data();
    const pugi::xml_parse_result result =
        document.load_buffer_inplace(text, static_cast<size_t>(xml.size()) + 1, options, pugi::encoding_utf8);
    if (!result)
        return std::string(result.description()) + " at offset " + std::to_string(result.offset);
    int roots = 0;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_element:
            ++roots;
            break;
        case pugi::node_pcdata:
            if (std::strspn(node.value(), " \t\r\n") != std::strlen(node.value()))
                return "Text outside the root element";
            break;
        case pugi::node_cdata:
            return "Text outside the root element";
        default:
            break;
        }
    }
    if (roots != 1)
        return roots == 0 ? "No document element found" : "More than one root element";
    NestingCheck nesting;
    if (!document.traverse(nesting))
        return "Elements nested too deeply";
    return {};
}

namespace {

struct ByteArrayWriter : pugi::xml_writer {
    QByteArray bytes;
    void write(const void *data, size_t size) override
    {
        bytes.append(static_cast<const char *>(data), static_cast<qsizetype>(size));
    }
};

} // namespace

QByteArray serialize(const pugi::xml_document &document, qsizetype sizeHint)
{
    ByteArrayWriter writer;
    writer.bytes.reserve(sizeHint);
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(writer.bytes);
}

void declareWordPrefix(pugi::xml_document &document)
{
    pugi::xml_node root = document.document_element();
    if (!root || root.attribute("xmlns:w"))
        return;
    const std::string_view name(root.name());
    const size_t colon = name.find(':');
    const std::string declaration = colon == std::string_view::npos
                                        ? std::string("xmlns")
                                        : "xmlns:" + std::string(name.substr(0, colon));
    const pugi::xml_attribute own = root.attribute(declaration.c_str());
    root.append_attribute("xmlns:w") = own && *own.value() ? own.value() : kMainNamespace;
}

namespace {

std::string wordName(const char *local)
{
    return std::string("w:") + local;
}

} // namespace

pugi::xml_node appendElement(pugi::xml_node parent, const char *local)
{
    return parent.append_child(wordName(local).c_str());
}

pugi::xml_node prependElement(pugi::xml_node parent, const char *local)
{
    return parent.prepend_child(wordName(local).c_str());
}

void setAttribute(pugi::xml_node element, const char *local, const char *value)
{
    if (pugi::xml_attribute existing = attribute(element, local))
        existing.set_value(value);
    else
        element.append_attribute(wordName(local).c_str()) = value;
}

} // namespace nuv::word_xml
