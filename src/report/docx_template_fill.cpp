// Filling a marked template: the «Результаты» and «Вопросы» areas are
// replaced by converted Markdown in the look of a donor paragraph found at
// each area, and the area controls are removed.

#include "docx_exporter.h"
#include "docx_package.h"
#include "docx_template.h"
#include "template_format.h"
#include "word_xml.h"

#include "base/unicode_text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace nuv {

using namespace word_xml;

namespace {

const QString kDamagedArea = QStringLiteral("Служебная область шаблона повреждена.");

// Page geometry defaults (twips) and the narrowest text width used.
constexpr int kDefaultPageWidth = 12240;
constexpr int kDefaultMargin = 1440;
constexpr int kMinimumTextWidth = 4000;

// The schema's sequence of run properties.
// clang-format off
constexpr std::array<std::string_view, 39> kRunPropertyOrder = {
    "rStyle", "rFonts", "b", "bCs", "i", "iCs", "caps", "smallCaps", "strike", "dstrike", "outline", "shadow",
    "emboss", "imprint", "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing", "w", "kern",
    "position", "sz", "szCs", "highlight", "u", "effect", "bdr", "shd", "fitText", "vertAlign", "rtl", "cs", "em",
    "lang", "eastAsianLayout", "specVanish", "oMath"};
// clang-format on

// Section breaks, revision marks and the mark of a control showing its
// placeholder: a donor's copies must not carry them, or every inserted
// paragraph would end a section, show as a change or pass for a placeholder.
constexpr std::array<std::string_view, 8> kNotInherited = {
    "sectPr", "ins", "del", "moveFrom", "moveTo", "pPrChange", "rPrChange", "showingPlcHdr"};

// The character style Word gives the placeholder text of a content control
// (grey), by its name; English Word also uses the name as its identifier.
constexpr const char *kPlaceholderStyleName = "Placeholder Text";
constexpr std::string_view kPlaceholderStyleId = "PlaceholderText";

// The identifiers of the placeholder style: "PlaceholderText", and whatever
// identifier the package's styles give the style of that name (Word in other
// languages makes up its own, such as "a3").
std::vector<std::string> placeholderStyleIds(const docx_package::DocxPackage &package)
{
    std::vector<std::string> ids{std::string(kPlaceholderStyleId)};
    const std::optional<QByteArray> styles = docx_package::readPart(package, "word/styles.xml");
    pugi::xml_document document;
    if (!styles || !document.load_buffer(styles->constData(), static_cast<size_t>(styles->size())))
        return ids;
    const pugi::xml_node root = document.document_element();
    const auto isPlaceholderName = [](std::string_view name) {
        return QByteArray::fromRawData(name.data(), static_cast<qsizetype>(name.size()))
                   .compare(kPlaceholderStyleName, Qt::CaseInsensitive)
               == 0;
    };
    for (pugi::xml_node style = root.first_child(); style; style = style.next_sibling()) {
        if (isElement(style, "style")
            && isPlaceholderName(attribute(firstChild(style, "name"), "val").value()))
            ids.emplace_back(attribute(style, "styleId").value());
    }
    return ids;
}

size_t runPropertyRank(std::string_view local)
{
    for (size_t rank = 0; rank < kRunPropertyOrder.size(); ++rank) {
        if (kRunPropertyOrder[rank] == local)
            return rank;
    }
    return kRunPropertyOrder.size();
}

void removeNotInherited(pugi::xml_node node)
{
    for (pugi::xml_node child = node.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        const bool drop = child.type() == pugi::node_element
                          && std::find(kNotInherited.begin(), kNotInherited.end(), localName(child.name()))
                                 != kNotInherited.end();
        if (drop)
            node.remove_child(child);
        else
            removeNotInherited(child);
        child = next;
    }
}

void removeChildren(pugi::xml_node parent, std::string_view local)
{
    while (const pugi::xml_node child = firstChild(parent, local))
        parent.remove_child(child);
}

// Removes, below the node, the run styles that are one of the placeholder
// styles.
void removePlaceholderStyles(pugi::xml_node node, const std::vector<std::string> &placeholderStyles)
{
    std::vector<pugi::xml_node> found;
    forEachDescendant(node, "rStyle", [&](pugi::xml_node style) {
        const std::string_view id = attribute(style, "val").value();
        if (std::find(placeholderStyles.begin(), placeholderStyles.end(), id) != placeholderStyles.end())
            found.push_back(style);
    });
    for (const pugi::xml_node style : found)
        style.parent().remove_child(style);
}

// The donor paragraph's look, held as copies under a scratch element of the
// template's own document: they survive the replacement of the area's
// content, and the many copies made of them share the document's strings
// instead of allocating their own. The scratch element goes with the style.
// The copies never carry the placeholder style of a control.
class DonorStyle {
public:
    DonorStyle(pugi::xml_node donor, const std::vector<std::string> &placeholderStyles)
        : holder_(donor.root().append_child("donor"))
    {
        const pugi::xml_node paragraphMark = firstChild(donor, "pPr");
        if (paragraphMark)
            paragraphProperties_ = holder_.append_copy(paragraphMark);
        if (const pugi::xml_node runProperties = firstChild(firstDescendant(donor, "r"), "rPr")) {
            runProperties_ = holder_.append_copy(runProperties);
            removeChildren(runProperties_, "b");
            removeChildren(runProperties_, "i");
        } else if (const pugi::xml_node markProperties = firstChild(paragraphMark, "rPr")) {
            runProperties_ = holder_.append_copy(markProperties);
        }
        removeNotInherited(holder_);
        removePlaceholderStyles(holder_, placeholderStyles);
    }
    DonorStyle(const DonorStyle &) = delete;
    DonorStyle &operator=(const DonorStyle &) = delete;
    ~DonorStyle() { holder_.parent().remove_child(holder_); }

    // The donor's paragraph properties (or none).
    pugi::xml_node paragraphProperties() const { return paragraphProperties_; }
    // The run properties every inserted run starts from (or none).
    pugi::xml_node runProperties() const { return runProperties_; }

private:
    pugi::xml_node holder_;
    pugi::xml_node paragraphProperties_;
    pugi::xml_node runProperties_;
};

bool hasText(pugi::xml_node paragraph)
{
    return !trimmed(runTexts(paragraph, u"")).isEmpty();
}

bool hasParagraphFormat(pugi::xml_node paragraph)
{
    const pugi::xml_node properties = firstChild(paragraph, "pPr");
    return firstChild(properties, "pStyle") || firstChild(properties, "jc") || firstChild(properties, "ind");
}

// Picks the donor among the candidates offered in order: the first with text
// and paragraph formatting, else the first with text, else the first.
class DonorChoice {
public:
    // Returns true once the choice is final.
    bool offer(pugi::xml_node paragraph)
    {
        if (!first_)
            first_ = paragraph;
        if (!hasText(paragraph))
            return false;
        if (!firstWithText_)
            firstWithText_ = paragraph;
        if (hasParagraphFormat(paragraph)) {
            formatted_ = paragraph;
            return true;
        }
        return false;
    }

    bool sawText() const { return bool(firstWithText_); }
    pugi::xml_node chosen() const
    {
        return formatted_ ? formatted_ : firstWithText_ ? firstWithText_ : first_;
    }

private:
    pugi::xml_node first_;
    pugi::xml_node firstWithText_;
    pugi::xml_node formatted_;
};

// The paragraph whose look the inserted content takes: from the area's own
// paragraphs, then the paragraphs after it, then (only when none of those
// has text) the paragraphs before it, nearest first.
pugi::xml_node donorParagraph(pugi::xml_node area)
{
    DonorChoice choice;
    const pugi::xml_node content = firstChild(area, "sdtContent");
    bool hasDirectParagraph = false;
    for (pugi::xml_node child = content.first_child(); child; child = child.next_sibling()) {
        if (!isElement(child, "p"))
            continue;
        hasDirectParagraph = true;
        if (choice.offer(child))
            return choice.chosen();
    }
    if (!hasDirectParagraph) {
        bool done = false;
        forEachDescendant(content, "p",
                          [&](pugi::xml_node paragraph) { done = done || choice.offer(paragraph); });
        if (done)
            return choice.chosen();
    }
    for (pugi::xml_node sibling = area.next_sibling(); sibling; sibling = sibling.next_sibling()) {
        if (isElement(sibling, "p") && choice.offer(sibling))
            return choice.chosen();
    }
    if (!choice.sawText()) {
        for (pugi::xml_node sibling = area.previous_sibling(); sibling;
             sibling = sibling.previous_sibling()) {
            if (isElement(sibling, "p") && choice.offer(sibling))
                return choice.chosen();
        }
    }
    return choice.chosen();
}

// Inserts the property into the run properties at its place in the schema's
// order, unless a property of that name is there already. The property is an
// existing element (moved) or, when empty, a new "w:<local>".
void mergeRunProperty(pugi::xml_node runProperties, std::string_view local, pugi::xml_node existing = {})
{
    if (firstChild(runProperties, local))
        return;
    const size_t rank = runPropertyRank(local);
    pugi::xml_node before;
    for (pugi::xml_node child = runProperties.first_child(); child && !before; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && runPropertyRank(localName(child.name())) > rank)
            before = child;
    }
    if (existing) {
        before ? runProperties.insert_move_before(existing, before) : runProperties.append_move(existing);
        return;
    }
    const std::string name = "w:" + std::string(local);
    before ? runProperties.insert_child_before(name.c_str(), before)
           : runProperties.append_child(name.c_str());
}

// Gives the run the donor's run properties, keeping its own bold and italic
// and adding bold or italic where asked.
void restyleRun(pugi::xml_node run, const DonorStyle &donor, bool addBold, bool addItalic)
{
    const pugi::xml_node old = firstChild(run, "rPr");
    const pugi::xml_node properties =
        donor.runProperties() ? run.prepend_copy(donor.runProperties()) : prependElement(run, "rPr");
    if (addBold)
        mergeRunProperty(properties, "b");
    if (addItalic)
        mergeRunProperty(properties, "i");
    if (old) {
        for (const char *local : {"b", "i"}) {
            if (const pugi::xml_node kept = firstChild(old, local))
                mergeRunProperty(properties, local, kept);
        }
        run.remove_child(old);
    }
}

void restyleRuns(pugi::xml_node paragraph, const DonorStyle &donor, bool addBold, bool addItalic)
{
    std::vector<pugi::xml_node> runs;
    forEachDescendant(paragraph, "r", [&](pugi::xml_node run) { runs.push_back(run); });
    for (const pugi::xml_node run : runs)
        restyleRun(run, donor, addBold, addItalic);
}

void replaceParagraphProperties(pugi::xml_node paragraph, const DonorStyle &donor)
{
    removeChildren(paragraph, "pPr");
    if (const pugi::xml_node properties = donor.paragraphProperties())
        paragraph.prepend_copy(properties);
}

void setWidth(pugi::xml_node element, int width)
{
    setAttribute(element, "w", std::to_string(width).c_str());
    setAttribute(element, "type", "dxa");
}

void appendBorder(pugi::xml_node borders, const char *side, const char *colour)
{
    pugi::xml_node border = appendElement(borders, side);
    setAttribute(border, "val", "single");
    setAttribute(border, "sz", "4");
    setAttribute(border, "space", "0");
    setAttribute(border, "color", colour);
}

std::vector<int> columnWidths(int textWidth, int columns)
{
    if (columns == 2)
        return {textWidth / 3, textWidth - textWidth / 3};
    std::vector<int> widths(static_cast<size_t>(columns), textWidth / columns);
    widths.back() = textWidth - (columns - 1) * (textWidth / columns);
    return widths;
}

// The table properties: the text width, the fixed border scheme and cell
// margins.
pugi::xml_node prependTableProperties(pugi::xml_node table, int textWidth)
{
    // Children in the order the schema requires for table properties.
    pugi::xml_node properties = prependElement(table, "tblPr");
    setWidth(appendElement(properties, "tblW"), textWidth);
    pugi::xml_node borders = appendElement(properties, "tblBorders");
    for (const char *side : {"top", "left", "bottom", "right"})
        appendBorder(borders, side, "B7C3CC");
    for (const char *side : {"insideH", "insideV"})
        appendBorder(borders, side, "D7E0E7");
    setAttribute(appendElement(properties, "tblLayout"), "type", "fixed");
    pugi::xml_node margins = appendElement(properties, "tblCellMar");
    setWidth(appendElement(margins, "top"), 80);
    setWidth(appendElement(margins, "left"), 120);
    setWidth(appendElement(margins, "bottom"), 80);
    setWidth(appendElement(margins, "right"), 120);
    return properties;
}

// Lays the table out across the text width with the fixed border scheme and
// gives its paragraphs the donor's look, the first row in bold. The table
// properties are alike for every table of an area: they are built once and
// copied after that (the copies share the document's strings).
void restyleTable(pugi::xml_node table, const DonorStyle &donor, int textWidth,
                  pugi::xml_node &sharedProperties)
{
    std::vector<pugi::xml_node> rows;
    int columns = 1;
    for (pugi::xml_node row = table.first_child(); row; row = row.next_sibling()) {
        if (!isElement(row, "tr"))
            continue;
        rows.push_back(row);
        int cells = 0;
        for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling())
            cells += isElement(cell, "tc") ? 1 : 0;
        columns = std::max(columns, cells);
    }
    if (rows.empty())
        return;
    const std::vector<int> widths = columnWidths(textWidth, columns);

    removeChildren(table, "tblPr");
    removeChildren(table, "tblGrid");
    const pugi::xml_node properties =
        sharedProperties ? table.prepend_copy(sharedProperties) : prependTableProperties(table, textWidth);
    sharedProperties = properties;
    pugi::xml_node grid = table.insert_child_after("w:tblGrid", properties);
    for (const int width : widths)
        setAttribute(appendElement(grid, "gridCol"), "w", std::to_string(width).c_str());

    for (size_t r = 0; r < rows.size(); ++r) {
        size_t column = 0;
        for (pugi::xml_node cell = rows[r].first_child(); cell; cell = cell.next_sibling()) {
            if (!isElement(cell, "tc"))
                continue;
            pugi::xml_node cellProperties = firstChild(cell, "tcPr");
            if (!cellProperties)
                cellProperties = prependElement(cell, "tcPr");
            pugi::xml_node cellWidth = firstChild(cellProperties, "tcW");
            if (!cellWidth)
                cellWidth = prependElement(cellProperties, "tcW");
            setWidth(cellWidth, widths[column++]);
            for (pugi::xml_node paragraph = cell.first_child(); paragraph;
                 paragraph = paragraph.next_sibling()) {
                if (!isElement(paragraph, "p"))
                    continue;
                replaceParagraphProperties(paragraph, donor);
                restyleRuns(paragraph, donor, r == 0, false);
            }
        }
    }
}

// Restyles the converter's elements: list numbering becomes text prefixes
// ("1) " for numbered items, counted until a paragraph without numbering or
// a table; "– " for bullets), headings add bold and quotes italic.
void applyDonorStyle(pugi::xml_node content, const DonorStyle &donor, int textWidth)
{
    int numbered = 0;
    pugi::xml_node tableProperties;
    for (pugi::xml_node element = content.first_child(); element; element = element.next_sibling()) {
        if (isElement(element, "tbl")) {
            restyleTable(element, donor, textWidth, tableProperties);
            numbered = 0;
            continue;
        }
        if (!isElement(element, "p"))
            continue;
        const pugi::xml_node properties = firstChild(element, "pPr");
        const std::string_view style = attribute(firstChild(properties, "pStyle"), "val").value();
        const pugi::xml_node numbering = firstChild(properties, "numPr");
        std::string prefix;
        if (!numbering) {
            numbered = 0;
        } else if (std::string_view(attribute(firstChild(numbering, "numId"), "val").value()) == "2") {
            prefix = std::to_string(++numbered) + ") ";
        } else {
            prefix = "– ";
        }
        const bool heading = style.starts_with("Heading");
        const bool quote = style == "Quote";
        replaceParagraphProperties(element, donor);
        if (!prefix.empty()) {
            const pugi::xml_node firstRun = firstChild(element, "r");
            pugi::xml_node run =
                firstRun ? element.insert_child_before("w:r", firstRun) : appendElement(element, "r");
            pugi::xml_node text = appendElement(run, "t");
            text.append_attribute("xml:space") = "preserve";
            text.text().set(prefix.c_str());
        }
        restyleRuns(element, donor, heading, quote);
    }
}

int wholeNumberAttribute(pugi::xml_node element, std::string_view local, int fallback)
{
    bool ok = false;
    const int value = QByteArray(attribute(element, local).value()).toInt(&ok);
    return ok ? value : fallback;
}

int documentTextWidth(pugi::xml_node body)
{
    const pugi::xml_node section = firstChild(body, "sectPr");
    const pugi::xml_node size = firstChild(section, "pgSz");
    const pugi::xml_node margins = firstChild(section, "pgMar");
    const int width = wholeNumberAttribute(size, "w", kDefaultPageWidth)
                      - wholeNumberAttribute(margins, "left", kDefaultMargin)
                      - wholeNumberAttribute(margins, "right", kDefaultMargin);
    return std::max(width, kMinimumTextWidth);
}

// Replaces the area's content; returns the length of the inserted XML.
qsizetype fillArea(pugi::xml_node area, const QString &markdown, int textWidth,
                   const std::vector<std::string> &placeholderStyles)
{
    std::optional<DonorStyle> style;
    if (const pugi::xml_node donor = donorParagraph(area))
        style.emplace(donor, placeholderStyles);
    const std::string xml = markdownToWordBodyXmlString(markdown);
    pugi::xml_node content = firstChild(area, "sdtContent");
    if (!content)
        throw DocxTemplateException(kDamagedArea);
    content.remove_children();
    const pugi::xml_parse_result parsed = content.append_buffer(
        xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed)
        throw DocxTemplateException(QStringLiteral("Не удалось сформировать DOCX."));
    if (style)
        applyDonorStyle(content, *style, textWidth);
    return static_cast<qsizetype>(xml.size());
}

// Replaces the area by its content.
void unwrapArea(pugi::xml_node area)
{
    const pugi::xml_node content = firstChild(area, "sdtContent");
    pugi::xml_node parent = area.parent();
    if (!content || !parent)
        throw DocxTemplateException(kDamagedArea);
    while (const pugi::xml_node child = content.first_child())
        parent.insert_move_before(child, area);
    parent.remove_child(area);
}

// The area as a block-level control: a paragraph that is an area goes into
// the content of a new control in its place, so that it is the area's block
// (and the first donor candidate) and is replaced with the rest.
pugi::xml_node asBlockArea(pugi::xml_node area)
{
    if (!isElement(area, "p"))
        return area;
    pugi::xml_node control = area.parent().insert_child_before("w:sdt", area);
    appendElement(control, "sdtContent").append_move(area);
    return control;
}

bool isInside(pugi::xml_node node, pugi::xml_node ancestor)
{
    for (pugi::xml_node up = node.parent(); up; up = up.parent()) {
        if (up == ancestor)
            return true;
    }
    return false;
}

} // namespace

void DocxTemplateService::exportWithTemplate(const QString &outputPath, const QString &questionsMarkdown,
                                             const QString &resultsMarkdown, const QString &templatePath,
                                             std::stop_token stop) const
{
    docx_package::DocxPackage package = docx_package::readDocxPackage(templatePath);
    pugi::xml_document document;
    // The parser's own words are English: the operator reads what
    // inspection says of the same document.
    if (!parseDocument(document, package.documentXml, ParseMode::everything).empty())
        throw DocxTemplateException(QString::fromUtf16(template_format::kInvalidMainDocumentMessage));

    // Areas at any depth, as inspection sees them in the body: a control of
    // a paragraph with other content is no area and stays as it is.
    std::vector<pugi::xml_node> results;
    std::vector<pugi::xml_node> questions;
    forEachDescendant(document, "sdt", [&](pugi::xml_node control) {
        if (template_format::controlTag(control).empty())
            return;
        pugi::xml_node area = control;
        if (template_format::paragraphAreaControl(control.parent()) == control)
            area = control.parent();
        const std::string_view tag = template_format::areaTag(area);
        if (tag == template_format::kResultsTag)
            results.push_back(area);
        else if (tag == template_format::kQuestionsTag)
            questions.push_back(area);
    });
    if (results.size() != 1)
        throw DocxTemplateException(
            QStringLiteral("Шаблон должен содержать ровно одну область «Результаты»."));
    if (questions.size() > 1)
        throw DocxTemplateException(QStringLiteral("В шаблоне найдено несколько областей «Вопросы»."));
    const pugi::xml_node body = firstDescendant(document, "body");
    if (!body)
        throw Exception(QStringLiteral("В основном документе нет тела документа."));
    const int textWidth = documentTextWidth(body);

    pugi::xml_node resultsArea = results.front();
    pugi::xml_node questionsArea = questions.empty() ? pugi::xml_node() : questions.front();
    // An area inside the other would be replaced together with that one's content.
    if (questionsArea && (isInside(questionsArea, resultsArea) || isInside(resultsArea, questionsArea)))
        throw DocxTemplateException(kDamagedArea);
    resultsArea = asBlockArea(resultsArea);
    if (questionsArea)
        questionsArea = asBlockArea(questionsArea);

    const std::vector<std::string> placeholderStyles = placeholderStyleIds(package);
    qsizetype inserted = fillArea(resultsArea, resultsMarkdown, textWidth, placeholderStyles);
    if (questionsArea)
        inserted += fillArea(questionsArea, questionsMarkdown, textWidth, placeholderStyles);
    unwrapArea(resultsArea);
    if (questionsArea)
        unwrapArea(questionsArea);
    // Restyling changes the inserted XML's length by a fraction.
    template_format::writePackage(package, document, outputPath, inserted + inserted / 4, std::move(stop));
}

} // namespace nuv
