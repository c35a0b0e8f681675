/*
 * Turns the body of a Word template into a flat list of blocks, finds the results and questions
 * areas in it by the tags of content controls, and writes copies with those areas placed around
 * chosen blocks. Reading goes from the package to parseBody, which cuts the body with walkBody and
 * yields either displayable records or movable elements. Marking then rebuilds the body and hands
 * the tree to writePackage, which serializes it and replaces the file. The service methods build
 * on these two paths to provide a base template, list the usable templates of a folder and derive
 * file names. Block indexes are the link between inspection and marking.
 */
#include "docx_template.h"

#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "docx_exporter.h"
#include "docx_package.h"
#include "model/app_config.h"
#include "template_format.h"
#include "text_rules.h"
#include "word_xml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace nuv {

using namespace word_xml;
using template_format::areaTag;
using template_format::controlTag;
using template_format::kQuestionsTag;
using template_format::kResultsTag;

namespace template_format {

// The returned view points into the attribute text of the parsed document, so it must not be kept
// longer than that document. Controls with some other tag give an empty view, the same as nodes
// that are not controls.
std::string_view controlTag(pugi::xml_node node)
{
    if (!isElement(node, "sdt"))
        return {};
    const std::string_view tag = attribute(firstChild(firstChild(node, "sdtPr"), "tag"), "val").value();
    return tag == kResultsTag || tag == kQuestionsTag ? tag : std::string_view();
}

namespace {

// Looks at ancestors only, so a paragraph that is not nested in another one does not count as
// inside itself.
bool isInsideParagraph(pugi::xml_node node)
{
    for (pugi::xml_node up = node.parent(); up; up = up.parent()) {
        if (isElement(up, "p"))
            return true;
    }
    return false;
}

// Paragraph children that hold no content of their own.
bool isParagraphMarker(pugi::xml_node node)
{
    // Nodes that are not elements, such as text between tags and comments, count as markers too,
    // so they never stop a paragraph from being an area.
    return node.type() != pugi::node_element || isElement(node, "pPr") || isElement(node, "bookmarkStart")
           || isElement(node, "bookmarkEnd") || isElement(node, "proofErr");
}

} // namespace

// Gives the control that makes the whole paragraph an area: the paragraph's single piece of
// content must be one tagged control. A tagged control between two bookmarks qualifies, while the
// same control next to an ordinary run, or two tagged controls side by side, gives an empty node.
pugi::xml_node paragraphAreaControl(pugi::xml_node paragraph)
{
    if (!isElement(paragraph, "p"))
        return {};
    pugi::xml_node control;
    for (pugi::xml_node child = paragraph.first_child(); child; child = child.next_sibling()) {
        if (isParagraphMarker(child))
            continue;
        // The first test catches a second piece of content after the control, the second one a
        // piece of content that is no tagged control.
        if (control || controlTag(child).empty())
            return {};
        control = child;
    }
    return control;
}

// A paragraph answers for the control it holds, and a control inside a paragraph answers with
// nothing, so one area is not reported at both levels. A control outside paragraphs answers with
// its own tag.
std::string_view areaTag(pugi::xml_node node)
{
    if (isElement(node, "p"))
        return controlTag(paragraphAreaControl(node));
    const std::string_view tag = controlTag(node);
    return tag.empty() || isInsideParagraph(node) ? std::string_view() : tag;
}

// Unwraps the control in place: its content takes its position in the paragraph in the same order.
// The control must still be attached to its parent.
void dissolveParagraphControl(pugi::xml_node control)
{
    pugi::xml_node paragraph = control.parent();
    if (const pugi::xml_node content = firstChild(control, "sdtContent")) {
        // Each move takes the first child out of the content, so the loop ends when the content is
        // empty; inserting before the control keeps the order.
        while (const pugi::xml_node child = content.first_child())
            paragraph.insert_move_before(child, control);
    }
    paragraph.remove_child(control);
}

// The file is touched last, so a failure while the archive is being built leaves the output path
// as it was. The added bytes only help to estimate the size of the serialized text.
void writePackage(const docx_package::DocxPackage &package, pugi::xml_document &document,
                  const QString &outputPath, qsizetype addedBytes, std::stop_token stop)
{
    declareWordPrefix(document);
    const QByteArray xml = serialize(document, package.documentXml.size() + addedBytes);
    const QByteArray archive = docx_package::replaceMainDocument(package, xml);
    docx_package::writeFileThroughTemporary(outputPath, archive, std::move(stop));
}

} // namespace template_format

namespace {

const QString kInvalidMainDocument = QString::fromUtf16(template_format::kInvalidMainDocumentMessage);
const QString kBaseTemplateFile = QStringLiteral("base_template.docx");

// The body's blocks serve one of two uses: inspection shows them, marking
// moves their elements. Every template is inspected at start-up, so
// inspection keeps nothing per block beyond the record it returns.
enum class BodyUse { inspection, marking };

// The area a block lies in.
enum class Area : std::uint8_t { none, results, questions };

// Blocks outside areas come with an empty tag and fall through to none.
Area areaOf(std::string_view tag)
{
    return tag == kResultsTag ? Area::results : tag == kQuestionsTag ? Area::questions : Area::none;
}

// The body in blocks, with the area of each block.
struct ParsedBody {
    // A handle into the parsed document, like the elements below, so both are usable only while
    // that document lives.
    pugi::xml_node body;
    // Of this list and the next one only the one for the chosen use is filled; its entry i belongs
    // to areas[i].
    QList<DocxTemplateBlock> blocks;      // for inspection
    std::vector<pugi::xml_node> elements; // for marking
    std::vector<Area> areas;
    // Both ends are inclusive block indexes; an end one below the start stands for an empty area
    // in front of the start block.
    std::optional<DocxBlockRange> resultsRange;
    std::optional<DocxBlockRange> questionsRange;
    QStringList errors;

    // Counts the areas because that list is filled for both uses.
    int size() const { return static_cast<int>(areas.size()); }
};

QString cleanText(const QString &text)
{
    return trimmed(report_text::collapseWhiteSpace(text));
}

// Anything but a paragraph or a table is unsupported, a content control with a foreign tag
// included. Such blocks can be shown, but saveMarkedTemplate refuses to put them into an area.
DocxBlockKind kindOf(pugi::xml_node element)
{
    if (isElement(element, "p"))
        return DocxBlockKind::paragraph;
    if (isElement(element, "tbl"))
        return DocxBlockKind::table;
    return DocxBlockKind::unsupported;
}

// Takes only rows and cells that are direct children of the table and of the row. A block that is
// no table gives an empty list.
QList<QStringList> tableRows(pugi::xml_node element)
{
    QList<QStringList> rows;
    if (!isElement(element, "tbl"))
        return rows;
    for (pugi::xml_node row = element.first_child(); row; row = row.next_sibling()) {
        if (!isElement(row, "tr"))
            continue;
        QStringList cells;
        for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
            if (isElement(cell, "tc"))
                cells << cleanText(runTexts(cell, u" "));
        }
        rows << cells;
    }
    return rows;
}

DocxTemplateBlock blockOf(pugi::xml_node element)
{
    const DocxBlockKind kind = kindOf(element);
    QString text = cleanText(runTexts(element, kind == DocxBlockKind::table ? u" · " : u""));
    // A block without text but with a graphic gets a fixed label, so that it does not look empty
    // in the list. A paragraph with both a picture and text shows just its text.
    if (text.isEmpty() && (firstDescendant(element, "drawing") || firstDescendant(element, "pict")))
        text = QStringLiteral("Изображение или графический объект");
    return {kind, text, tableRows(element)};
}

// The length is passed along because a string view need not end in a zero byte.
QString tagText(std::string_view tag)
{
    return QString::fromUtf8(tag.data(), static_cast<qsizetype>(tag.size()));
}

// Text and comments do not count, so an area holding only white space is treated as empty.
bool hasElementChild(pugi::xml_node node)
{
    return node.find_child([](pugi::xml_node child) { return child.type() == pugi::node_element; });
}

// Calls visit(element, tag) for each block of the body in order (the tag is
// empty outside areas), and area(tag, content) for each area: the content
// of a control (empty when it has none), or the paragraph that is the area.
template <typename Visit, typename OnArea> void walkBody(pugi::xml_node body, Visit &&visit, OnArea &&area)
{
    for (pugi::xml_node child = body.first_child(); child; child = child.next_sibling()) {
        // Section properties are never a block, so they take no index and cannot fall into an
        // area.
        if (child.type() != pugi::node_element || isElement(child, "sectPr"))
            continue;
        const std::string_view tag = areaTag(child);
        // A paragraph that is an area is that area's block.
        if (tag.empty() || isElement(child, "p")) {
            // The area is announced before its block is visited, here and for controls below.
            // parseBody relies on this order: its block count at that moment is the number of
            // blocks before the area.
            if (!tag.empty())
                area(tag, child);
            visit(child, tag);
            continue;
        }
        const pugi::xml_node content = firstChild(child, "sdtContent");
        area(tag, content);
        // A control without content yields an empty handle, whose first child is empty too, so the
        // loop simply does not run. A control nested in the content is visited whole, as one
        // block.
        for (pugi::xml_node block = content.first_child(); block; block = block.next_sibling()) {
            if (block.type() == pugi::node_element)
                visit(block, tag);
        }
    }
}

// The range of an area: its last run of consecutive blocks, else its
// insertion point, else none.
std::optional<DocxBlockRange> areaRange(const ParsedBody &parsed, Area area,
                                        const std::map<Area, int> &insertionIndex)
{
    // With the areas none, results, results, none, results the loop first finds 1 to 2 and then
    // overwrites it with 4 to 4. Two neighbouring controls with the same tag merge into one run.
    std::optional<DocxBlockRange> range;
    const int count = parsed.size();
    for (int i = 0; i < count; ++i) {
        if (parsed.areas[static_cast<size_t>(i)] != area)
            continue;
        const int start = i;
        while (i + 1 < count && parsed.areas[static_cast<size_t>(i + 1)] == area)
            ++i;
        range = DocxBlockRange{start, i};
    }
    if (range)
        return range;
    // An empty area after three blocks gives start 3 and end 2, which isEmptyRange recognises.
    if (const auto insertion = insertionIndex.find(area); insertion != insertionIndex.end())
        return DocxBlockRange{insertion->second, insertion->second - 1};
    return std::nullopt;
}

// Parses the main document (in place: the text is the document's storage
// and must outlive it) and cuts its body into blocks.
ParsedBody parseBody(pugi::xml_document &document, QByteArray &xml, BodyUse use)
{
    // Inspection reads no comments and no white space between elements.
    const ParseMode mode = use == BodyUse::inspection ? ParseMode::structure : ParseMode::everything;
    // A non-empty result is a parse error. It is turned into the same exception as a document
    // without a body.
    if (!parseDocument(document, xml, mode).empty())
        throw DocxTemplateException(kInvalidMainDocument);
    ParsedBody parsed;
    parsed.body = firstDescendant(document, "body");
    if (!parsed.body)
        throw DocxTemplateException(kInvalidMainDocument);

    // Counted first, so that the lists are made in their final size.
    qsizetype count = 0;
    walkBody(
        parsed.body, [&](pugi::xml_node, std::string_view) { ++count; },
        [](std::string_view, pugi::xml_node) {});
    parsed.areas.reserve(static_cast<size_t>(count));
    if (use == BodyUse::inspection)
        parsed.blocks.reserve(count);
    else
        parsed.elements.reserve(static_cast<size_t>(count));

    // The keys are views into the document, which outlives this function; they are compared by
    // their characters, so equal tags of different controls share one counter.
    std::map<std::string_view, int> areaCount;
    // For each tag of an empty area: the number of blocks before it.
    std::map<Area, int> insertionIndex;
    // The second walk meets the same blocks as the counting one, since nothing in the tree has
    // changed in between.
    walkBody(
        parsed.body,
        [&](pugi::xml_node element, std::string_view tag) {
            parsed.areas.push_back(areaOf(tag));
            if (use == BodyUse::inspection)
                parsed.blocks.push_back(blockOf(element));
            else
                parsed.elements.push_back(element);
        },
        [&](std::string_view tag, pugi::xml_node content) {
            ++areaCount[tag];
            // A control without a content element is reported and gets no insertion point. A
            // control whose content has no elements is legal and keeps its position. A paragraph
            // area always has its control as a child element, so it reaches neither branch.
            if (!content)
                parsed.errors << QStringLiteral("Служебная область ") + tagText(tag)
                                     + QStringLiteral(" не содержит данных.");
            else if (!hasElementChild(content))
                insertionIndex[areaOf(tag)] = parsed.size();
        });
    // Duplicates are collected as errors, not thrown, so that inspection can still return the
    // blocks; the range then follows the last run.
    if (areaCount[kResultsTag] > 1)
        parsed.errors << QStringLiteral("Найдено несколько областей «Результаты».");
    if (areaCount[kQuestionsTag] > 1)
        parsed.errors << QStringLiteral("Найдено несколько областей «Вопросы».");
    parsed.resultsRange = areaRange(parsed, Area::results, insertionIndex);
    parsed.questionsRange = areaRange(parsed, Area::questions, insertionIndex);
    return parsed;
}

// The end may be one below the start, which means empty: 3 to 2 is valid, 3 to 1 is not.
bool isValidRange(const DocxBlockRange &range)
{
    return range.start >= 0 && range.end >= range.start - 1;
}

bool isEmptyRange(const DocxBlockRange &range)
{
    return range.end == range.start - 1;
}

// An empty range contains no index, as 3 to 2 would need an index that is at least 3 and at most
// 2.
bool contains(const DocxBlockRange &range, int index)
{
    return range.start <= index && index <= range.end;
}

// Appends an area to the parent and returns its (empty) content element.
pugi::xml_node appendArea(pugi::xml_node parent, std::string_view tag)
{
    // Any tag other than the results tag is given the title and id of the questions area.
    const bool results = tag == kResultsTag;
    pugi::xml_node area = appendElement(parent, "sdt");
    pugi::xml_node properties = appendElement(area, "sdtPr");
    setAttribute(appendElement(properties, "alias"), "val",
                 results ? "Результаты обработки" : "Проверочные вопросы");
    // The tag written here is what controlTag looks for when the saved file is read again. The
    // temporary string supplies the closing zero byte and lives until the call returns.
    setAttribute(appendElement(properties, "tag"), "val", std::string(tag).c_str());
    setAttribute(appendElement(properties, "id"), "val", results ? "780001" : "780002");
    setAttribute(appendElement(properties, "lock"), "val", "sdtLocked");
    return appendElement(area, "sdtContent");
}

// Replaces the body's children by its blocks with the given areas around
// them, followed by its section properties.
void rebuildBody(pugi::xml_document &document, const ParsedBody &parsed, const DocxBlockRange &results,
                 const std::optional<DocxBlockRange> &questions)
{
    // New children are gathered under a scratch element of the same document,
    // so blocks move without being copied.
    pugi::xml_node staging = document.append_child("staging");
    const int count = parsed.size();
    // Areas that were there are dissolved, those of a paragraph as well.
    for (const pugi::xml_node element : parsed.elements) {
        // Only areas inside paragraphs need unwrapping. Blocks of a body-level control are moved
        // out one by one, and its shell goes when the body is cleared.
        if (const pugi::xml_node control = template_format::paragraphAreaControl(element))
            template_format::dissolveParagraphControl(control);
    }
    for (int j = 0; j < count; ++j) {
        // An empty area uses up no block: it is placed in front of block j, which is then handled
        // as usual. The caller has made sure that the start is a real block index.
        if (j == results.start && isEmptyRange(results))
            appendArea(staging, kResultsTag);
        if (questions && j == questions->start && isEmptyRange(*questions))
            appendArea(staging, kQuestionsTag);
        const DocxBlockRange *area = contains(results, j)                   ? &results
                                     : questions && contains(*questions, j) ? &*questions
                                                                            : nullptr;
        if (!area) {
            staging.append_move(parsed.elements[static_cast<size_t>(j)]);
            continue;
        }
        // The whole range moves at once. For 2 to 4 three blocks go into the content, j becomes 4
        // and the loop goes on with block 5.
        pugi::xml_node content = appendArea(staging, area == &results ? kResultsTag : kQuestionsTag);
        for (int k = j; k <= area->end; ++k)
            content.append_move(parsed.elements[static_cast<size_t>(k)]);
        j = area->end;
    }
    // Gathered first and moved afterwards, because a moved node has its siblings in the new parent
    // and the walk over the body would lose its way.
    std::vector<pugi::xml_node> sections;
    for (pugi::xml_node child = parsed.body.first_child(); child; child = child.next_sibling()) {
        if (isElement(child, "sectPr"))
            sections.push_back(child);
    }
    for (const pugi::xml_node section : sections)
        staging.append_move(section);
    pugi::xml_node body = parsed.body;
    // By now the blocks and section properties are in the staging element, so what goes is the
    // rest: emptied control shells and loose nodes such as comments between blocks.
    body.remove_children();
    while (const pugi::xml_node child = staging.first_child())
        body.append_move(child);
    // A scratch element left here would be written out as a second root element, which XML does
    // not allow.
    document.remove_child(staging);
}

// Only a template exception means "not usable"; errors of other types pass through to the caller.
bool isUsableTemplate(const DocxTemplateService &service, const QString &path)
{
    try {
        const DocxTemplateInspection inspection = service.inspect(path, true);
        return inspection.errors.isEmpty() && inspection.resultsRange;
    } catch (const DocxTemplateException &) {
        return false;
    }
}

// Returns the index of the first block whose text contains the given text, matched with case, or
// -1.
int firstBlockContaining(const DocxTemplateInspection &inspection, const QString &text)
{
    for (qsizetype i = 0; i < inspection.blocks.size(); ++i) {
        if (inspection.blocks[i].text.contains(text))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

QString DocxTemplateInspection::textForRange(const std::optional<DocxBlockRange> &range) const
{
    if (!range || blocks.isEmpty())
        return {};
    QStringList texts;
    // Both ends are clamped to the existing blocks: with five blocks, a range of -2 to 100 reads 0
    // to 4. An empty range makes the loop run zero times and gives an empty string.
    const int last = std::min(range->end, static_cast<int>(blocks.size()) - 1);
    for (int j = std::max(range->start, 0); j <= last; ++j) {
        const QString text = trimmed(blocks[j].text);
        if (!text.isEmpty())
            texts << text;
    }
    return texts.join(QStringLiteral("\n\n"));
}

DocxTemplateService::DocxTemplateService()
    : DocxTemplateService(docxTemplatesDirectory())
{
}

DocxTemplateService::DocxTemplateService(QString templatesDirectory)
    : templatesDirectory_(std::move(templatesDirectory))
{
}

// Problems with areas come back in the errors list, while an unreadable package or main document
// throws. The result holds no handles into the parsed document.
DocxTemplateInspection DocxTemplateService::inspect(const QString &path, bool requireResults) const
{
    docx_package::DocxPackage package = docx_package::readDocxPackage(path);
    // Only the main document is read from here on.
    package.archive = QByteArray();
    pugi::xml_document document;
    // The package is declared before the document and so destroyed after it, which matters because
    // the tree points into the package's XML text.
    ParsedBody parsed = parseBody(document, package.documentXml, BodyUse::inspection);
    DocxTemplateInspection inspection;
    inspection.blocks = std::move(parsed.blocks);
    inspection.resultsRange = parsed.resultsRange;
    inspection.questionsRange = parsed.questionsRange;
    inspection.errors = std::move(parsed.errors);
    // An empty results area is enough here, since it has a range with an insertion point.
    if (requireResults && !inspection.resultsRange)
        inspection.errors << QStringLiteral("Не задана обязательная область «Результаты».");
    return inspection;
}

// The given ranges replace whatever areas the source had. Without questions, an earlier questions
// area is dissolved and its blocks stay as ordinary content. Source and output may be the same
// path, because the source is read into memory before anything is written.
void DocxTemplateService::saveMarkedTemplate(const QString &outputPath,
                                             const std::optional<DocxBlockRange> &questions,
                                             const DocxBlockRange &results, const QString &sourcePath) const
{
    if (!isValidRange(results))
        throw DocxTemplateException(QStringLiteral("Некорректная область «Результаты»."));
    if (questions && !isValidRange(*questions))
        throw DocxTemplateException(QStringLiteral("Некорректная область «Вопросы»."));
    if (questions && results.overlaps(*questions))
        throw DocxTemplateException(
            QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться."));

    docx_package::DocxPackage package = docx_package::readDocxPackage(sourcePath);
    pugi::xml_document document;
    // Indexes taken from an inspection fit here: both uses count blocks through walkBody, which
    // takes elements only, so the comments and white space kept for marking shift nothing.
    const ParsedBody parsed = parseBody(document, package.documentXml, BodyUse::marking);
    const int count = parsed.size();
    std::vector<DocxBlockRange> ranges{results};
    if (questions)
        ranges.push_back(*questions);
    for (const DocxBlockRange &range : ranges) {
        // An empty range also needs a block to stand in front of: with five blocks, 5 to 4 is
        // refused by its start.
        if (range.start >= count || range.end >= count)
            throw DocxTemplateException(QStringLiteral("Выбранная область выходит за документ."));
    }
    for (const DocxBlockRange &range : ranges) {
        for (int j = range.start; j <= range.end; ++j) {
            if (kindOf(parsed.elements[static_cast<size_t>(j)]) == DocxBlockKind::unsupported)
                throw DocxTemplateException(
                    QStringLiteral("Область содержит элемент, который пока нельзя заменять."));
        }
    }
    rebuildBody(document, parsed, results, questions);
    template_format::writePackage(package, document, outputPath);
}

// Tries three sources in turn: the base already in the folder, the copy shipped beside the
// program, and a generated document. A base that is present but unusable gets overwritten.
QString DocxTemplateService::ensureBaseTemplate(const QString &programDirectory) const
{
    if (!QDir().mkpath(templatesDirectory_))
        throw FileSystemException(QStringLiteral("Не удалось создать папку шаблонов"), templatesDirectory_);
    const QString base = paths::normalize(paths::join({templatesDirectory_, kBaseTemplateFile}));
    if (isUsableTemplate(*this, base))
        return base;

    const QString programCopy =
        paths::join({programDirectory, QStringLiteral("templates"), kBaseTemplateFile});
    if (isUsableTemplate(*this, programCopy)) {
        // The archive's bytes are written as they were read, with no repacking.
        docx_package::writeFileThroughTemporary(base, docx_package::readDocxPackage(programCopy).archive);
        return base;
    }

    // The two placeholder sentences must match the texts searched for below; a change in one place
    // alone makes generation fail.
    const QString markdown = QStringLiteral("# Базовый шаблон\n\n"
                                            "## Проверочные вопросы\n\n"
                                            "Здесь будут размещены проверочные вопросы.\n\n"
                                            "## Результаты обработки\n\n"
                                            "Здесь будут размещены результаты обработки.\n\n");
    // Written first without areas and then marked in place. If marking fails, a base still lacking
    // the results area does not pass the check at the top, so the next call starts over.
    docx_package::writeFileThroughTemporary(
        base, DocxExporter().buildMarkdownDocument(QStringLiteral("Базовый шаблон"), markdown));
    const DocxTemplateInspection generated = inspect(base);
    const int questions =
        firstBlockContaining(generated, QStringLiteral("Здесь будут размещены проверочные вопросы"));
    const int results =
        firstBlockContaining(generated, QStringLiteral("Здесь будут размещены результаты обработки"));
    if (questions < 0 || results < 0)
        throw DocxTemplateException(QStringLiteral("Не удалось создать базовый шаблон."));
    saveMarkedTemplate(base, DocxBlockRange{questions, questions}, DocxBlockRange{results, results}, base);
    return base;
}

QList<DocxTemplateInfo> DocxTemplateService::loadTemplates(const QString &programDirectory) const
{
    // Runs first because it also creates the folder that is listed below.
    const QString base = ensureBaseTemplate(programDirectory);
    const QFileInfo folder(templatesDirectory_);
    if (!folder.isDir() || !folder.isReadable())
        throw FileSystemException(QStringLiteral("Не удалось прочитать папку шаблонов"), templatesDirectory_);
    QList<DocxTemplateInfo> templates;
    const QFileInfoList files =
        QDir(templatesDirectory_).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &file : files) {
        const QString fileName = file.fileName();
        const QString extension = paths::extension(fileName);
        // Lowercasing lets names such as "A.DOCX" through; the extension includes its dot.
        if (toLowerFull(extension) != QStringLiteral(".docx"))
            continue;
        const QString path = paths::normalize(file.filePath());
        DocxTemplateInspection inspection;
        try {
            inspection = inspect(path, true);
        } catch (const DocxTemplateException &) {
            // One damaged or foreign document is left out and does not spoil the whole list.
            continue;
        }
        if (!inspection.errors.isEmpty() || !inspection.resultsRange)
            continue;
        // The name is cut by the length of the actual extension, so its letter case does not
        // matter: "A.DOCX" becomes "A".
        templates << DocxTemplateInfo{path, fileName.left(fileName.size() - extension.size()),
                                      paths::isSamePlatformPath(path, base),
                                      inspection.questionsRange.has_value()};
    }
    // The base comes first and the others follow by name without regard to case. Names that differ
    // only in case keep the order in which the folder listed them.
    std::stable_sort(templates.begin(), templates.end(),
                     [](const DocxTemplateInfo &a, const DocxTemplateInfo &b) {
                         if (a.isBase != b.isBase)
                             return a.isBase;
                         return toLowerFull(a.name) < toLowerFull(b.name);
                     });
    return templates;
}

// Builds a lower-case file name in which runs of replaced characters and underscores shrink to
// one. "__A__b_" first becomes "_A_b_", then loses its outer underscores and ends as "a_b.docx".
QString DocxTemplateService::safeTemplateFileName(const QString &name)
{
    QString safe;
    bool lastWasUnderscore = false;
    for (QChar c : trimmed(name)) {
        if (report_text::isForbiddenInFileName(c) || isTrimSpace(c.unicode()))
            c = QLatin1Char('_');
        const bool underscore = c == QLatin1Char('_');
        if (!(underscore && lastWasUnderscore))
            safe += c;
        lastWasUnderscore = underscore;
    }
    while (safe.startsWith(QLatin1Char('_')))
        safe.remove(0, 1);
    while (safe.endsWith(QLatin1Char('_')))
        safe.chop(1);
    // Reached by an empty name and by one made up only of replaced characters or underscores.
    if (safe.isEmpty())
        safe = QStringLiteral("template");
    return toLowerFull(safe) + QStringLiteral(".docx");
}

} // namespace nuv
