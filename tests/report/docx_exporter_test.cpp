/*
 * Checks how Markdown and literal paragraphs become Word XML, how that XML is packed into a DOCX
 * archive, how the archive reaches the disk, and how a title becomes a file name. The conversion
 * tests pass Markdown through BodyXml, which parses the converter's fragment, and compare short
 * text summaries of blocks, cells and runs with expected lists. The package and disk tests let
 * DocxExporter write into a QTemporaryDir and read the file back with the shared helpers. The
 * failure tests expect a FileSystemException and then look at its path or text, or at what is left
 * in the folder.
 */
#include "report/docx_exporter.h"

#include "base/errors.h"
#include "docx_test_support.h"
#include "report/docx_template.h"
#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <ctime>
#include <functional>
#include <stop_token>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace nuv {
namespace {

using namespace test;

// Parses body elements the way a consumer sees them, inside a wrapper that
// declares the prefix.
class BodyXml {
public:
    explicit BodyXml(const QString &markdown)
    {
        const QByteArray xml = QByteArrayLiteral("<root xmlns:w=\"") + kWordNamespace + "\">"
                               + markdownToWordBodyXml(markdown) + "</root>";
        // parse_ws_pcdata keeps text nodes made of spaces alone, which parse_default drops.
        // Without it a run holding a single space, such as the expected "[italic: ]", would read
        // as empty.
        const pugi::xml_parse_result result =
            document_.load_buffer(xml.constData(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
        // A fatal ASSERT cannot be used in a constructor, so malformed XML is reported here and
        // the test goes on with whatever was parsed.
        EXPECT_TRUE(result) << result.description();
    }

    pugi::xml_node root() const { return document_.document_element(); }

    // One line per block: "style[#numId]: runs", a run written as its text
    // in brackets with its marks, e.g. "Normal: [bold:Тема:][ Значение]";
    // tables as "table".
    QStringList describe() const
    {
        QStringList lines;
        // Walks only the direct children of the root, so the paragraphs inside table cells never
        // appear as lines of their own.
        for (pugi::xml_node block = root().first_child(); block; block = block.next_sibling()) {
            if (localPart(block.name()) == "tbl") {
                lines << QStringLiteral("table");
                continue;
            }
            const pugi::xml_node properties = child(block, "pPr");
            // The style comes first, then "#" with the list's numId, then "+border". A bullet in
            // list 1 reads "Normal#1:", and a rule, which has a border and no runs, reads
            // "Normal+border:".
            QString line = attributeValue(child(properties, "pStyle"), "val");
            if (const pugi::xml_node numbering = child(properties, "numPr"))
                line += QStringLiteral("#") + attributeValue(child(numbering, "numId"), "val");
            if (child(properties, "pBdr"))
                line += QStringLiteral("+border");
            line += QStringLiteral(":");
            for (const pugi::xml_node run : elements(block, "r")) {
                QStringList marks;
                const pugi::xml_node runProperties = child(run, "rPr");
                if (child(runProperties, "b"))
                    marks << QStringLiteral("bold");
                if (child(runProperties, "i"))
                    marks << QStringLiteral("italic");
                // A run counts as code when it sets its own font. The lines of a fenced block
                // carry no such mark in the expected lists, since only their paragraph style sets
                // them apart.
                if (child(runProperties, "rFonts"))
                    marks << QStringLiteral("code");
                // Marks are joined by commas and closed by a colon, and a run without marks gets
                // no colon. One empty run therefore shows as "Normal: []", while a block with no
                // run at all ends right after its colon.
                line += QStringLiteral(" [") + (marks.isEmpty() ? QString() : marks.join(u',') + u':')
                        + textOf(run) + QStringLiteral("]");
            }
            lines << line;
        }
        return lines;
    }

private:
    // Owns the tree. The nodes handed out by root() point into it, so a test that keeps nodes must
    // keep its BodyXml in a named variable for as long as it uses them.
    pugi::xml_document document_;
};

// One Markdown input with the describe() lines it must give. The name becomes part of the test's
// name, where GoogleTest accepts only letters, digits and underscores.
struct BlockCase {
    const char *name;
    QString markdown;
    QStringList expected;
};

class MarkdownBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(MarkdownBlocks, Convert)
{
    // Whole lists are compared, so an extra or missing block fails just as a wrong one does.
    EXPECT_EQ(BodyXml(GetParam().markdown).describe(), GetParam().expected);
}

// Some results are easy to misread. Four hashes still give Heading3 and a closing hash stays in
// the text, while "#D" and seven hashes are plain text and join into one paragraph. "---" is a
// rule, but "* * *" is a bullet whose text "* *" is an italic space. Joined lines lose their outer
// spaces and get one space between them. The ":" after "table" is the spacing paragraph, which has
// neither style nor runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownBlocks,
    testing::Values(
        BlockCase{"Empty", QString(), {QStringLiteral("Normal: []")}},
        BlockCase{"Blank", QStringLiteral(" \n\t\n"), {QStringLiteral("Normal: []")}},
        BlockCase{"Headings",
                  QStringLiteral("# A\n## B\n#### C #\n#D\n####### E"),
                  {QStringLiteral("Heading1: [A]"), QStringLiteral("Heading2: [B]"),
                   QStringLiteral("Heading3: [C #]"), QStringLiteral("Normal: [#D ####### E]")}},
        BlockCase{"TextLinesJoin",
                  QStringLiteral("**Тема:**  \nЗначение\n\nДругой"),
                  {QStringLiteral("Normal: [bold:Тема:] [ Значение]"), QStringLiteral("Normal: [Другой]")}},
        BlockCase{"ListsQuotesAndRules",
                  QStringLiteral("- a\n* b\n1. c\n2) d\n> q\n>\n---\n* * *"),
                  {QStringLiteral("Normal#1: [a]"), QStringLiteral("Normal#1: [b]"),
                   QStringLiteral("Normal#2: [c]"), QStringLiteral("Normal#2: [d]"),
                   QStringLiteral("Quote: [q]"), QStringLiteral("Quote: []"),
                   QStringLiteral("Normal+border:"), QStringLiteral("Normal#1: [italic: ]")}},
        BlockCase{"ParagraphEndsAtBlockStart",
                  QStringLiteral("текст\n  продолжение\n- пункт\nпосле\n>цитата"),
                  {QStringLiteral("Normal: [текст продолжение]"), QStringLiteral("Normal#1: [пункт]"),
                   QStringLiteral("Normal: [после]"), QStringLiteral("Quote: [цитата]")}},
        BlockCase{"FencedCodeIsLiteral",
                  QStringLiteral("```cpp\nx *y*\n  z\n ```\nпосле"),
                  {QStringLiteral("Code: [x *y*]"), QStringLiteral("Code: [  z]"),
                   QStringLiteral("Normal: [после]")}},
        BlockCase{"EmptyFence", QStringLiteral("```\n```"), {QStringLiteral("Code: []")}},
        BlockCase{"UnclosedFenceRunsToEnd",
                  QStringLiteral("```\n# не заголовок\n- не пункт"),
                  {QStringLiteral("Code: [# не заголовок]"), QStringLiteral("Code: [- не пункт]")}},
        BlockCase{
            "InlineSpans",
            QStringLiteral("**bold *x* bold** and `a*b*` and *it* and __b__ and _i_"),
            {QStringLiteral("Normal: [bold:bold *x* bold] [ and ] [code:a*b*] [ and ] [italic:it] [ and ] "
                            "[bold:b] [ and ] [italic:i]")}},
        BlockCase{"TableEndsAtLineWithoutPipe",
                  QStringLiteral("a | b\n---\n1 | 2\nтекст"),
                  {QStringLiteral("table"), QStringLiteral(":"), QStringLiteral("Normal: [текст]")}}),
    [](const testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// Gives one string per row, with the cell texts joined by "|". A pipe inside a cell looks the same
// as a separator here, so "C:Temp|a | b|extra" stands for three cells and not four.
QStringList tableCells(const BodyXml &body)
{
    QStringList rows;
    for (const pugi::xml_node row : elements(body.root(), "tr")) {
        QStringList cells;
        for (const pugi::xml_node cell : elements(row, "tc"))
            cells << textOf(cell);
        rows << cells.join(u'|');
    }
    return rows;
}

// Reads the column widths from the grid and not from the cells. A missing or non-numeric width
// comes out as 0.
QList<int> gridWidths(const BodyXml &body)
{
    QList<int> widths;
    for (const pugi::xml_node column : elements(body.root(), "gridCol"))
        widths << attributeValue(column, "w").toInt();
    return widths;
}

TEST(MarkdownTable, PadsRowsAndUnescapesCells)
{
    // The rows have two, three and one cells, and each is padded to the widest, so the header
    // gains an empty third cell ("a|b|") and the last row two ("x||"). The separator is accepted
    // with spaces between its dashes. A backslash is dropped, which turns C:\Temp into C:Temp, and
    // an escaped pipe stays in its cell.
    const BodyXml body(QStringLiteral("| a | b |\n| - - - | :---: |\n| C:\\Temp | a \\| b | extra |\n| x |"));
    EXPECT_EQ(tableCells(body), (QStringList{QStringLiteral("a|b|"), QStringLiteral("C:Temp|a | b|extra"),
                                             QStringLiteral("x||")}));
    const auto rows = elements(body.root(), "tr");
    // Fatal, because the lines below index the rows.
    ASSERT_EQ(rows.size(), 3u);
    // Only the first row carries the mark that makes Word repeat it on each page. An ordinary row
    // has no row properties at all.
    EXPECT_TRUE(child(child(rows[0], "trPr"), "tblHeader"));
    EXPECT_FALSE(child(rows[1], "trPr"));
    // Takes the first child of the paragraph properties without looking at its name, which relies
    // on the style coming first, as the schema demands.
    EXPECT_EQ(attributeValue(child(elements(rows[0], "p")[0], "pPr").first_child(), "val"),
              QStringLiteral("TableHeader"));
    EXPECT_EQ(attributeValue(child(elements(rows[1], "p")[0], "pPr").first_child(), "val"),
              QStringLiteral("TableText"));
    // The table is followed by its spacing paragraph.
    EXPECT_EQ(localPart(body.root().last_child().name()), "p");
}

// The content of each run below the node: texts, "/" for a line break, and
// "b:" before the runs in bold.
QStringList runContents(pugi::xml_node node)
{
    QStringList runs;
    for (const pugi::xml_node run : elements(node, "r")) {
        QString content = child(child(run, "rPr"), "b") ? QStringLiteral("b:") : QString();
        // Children are taken in document order, so a break shows exactly where it falls between
        // two texts. The run properties are a child too, but match neither branch and add nothing.
        for (pugi::xml_node item = run.first_child(); item; item = item.next_sibling()) {
            const std::string local = localPart(item.name());
            if (local == "t")
                content += QString::fromUtf8(item.text().get());
            else if (local == "br")
                content += u'/';
        }
        runs << content;
    }
    return runs;
}

TEST(MarkdownTable, BrTagsBreakCellLines)
{
    const BodyXml body(QStringLiteral("| Тема | Содержание |\n| --- | --- |\n"
                                      "| Долги | нет.<br>Потребительских кредитов нет |\n"
                                      "| a <BR/> b | **x<br />y** и `c<br>d` <br> |\n"
                                      "| <br> | без разрыва <b> |\n\n"
                                      "Вне таблицы <br> остается текстом"));
    // Cells are numbered from 0 across all rows: 0 and 1 are the header, 2 and 3 the first row, 4
    // and 5 the second, 6 and 7 the third.
    const auto cells = elements(body.root(), "tc");
    ASSERT_EQ(cells.size(), 8u);
    // The tag counts in any of its spellings and letter cases, and the spaces around it go, so "a
    // <BR/> b" becomes "a/b". Inside a code span it stays literal text. In cell 5 the break after
    // the span forms a run of its own, the last "/". Other tags such as <b> are left as text.
    const std::pair<size_t, QStringList> cases[] = {
        {3, {QStringLiteral("нет./Потребительских кредитов нет")}},
        {4, {QStringLiteral("a/b")}},
        {5, {QStringLiteral("b:x/y"), QStringLiteral(" и "), QStringLiteral("c<br>d"), QStringLiteral("/")}},
        {6, {QStringLiteral("/")}},
        {7, {QStringLiteral("без разрыва <b>")}},
    };
    for (const auto &[cell, expected] : cases)
        EXPECT_EQ(runContents(cells[cell]), expected) << cell;
    // The last block is an ordinary paragraph, where the same tag must not become a break.
    EXPECT_EQ(runContents(body.root().last_child()),
              QStringList{QStringLiteral("Вне таблицы <br> остается текстом")});
}

TEST(MarkdownTable, ColumnWidthsFollowTextLengths)
{
    // The header texts are 4 and 100 characters long, yet the widths 1413 and 7947 stand at about
    // 1 to 5.6 and not 1 to 25, so length is not counted in plain proportion and the short column
    // stays readable. Together they make 9360.
    const QString longText(100, QLatin1Char('x'));
    EXPECT_EQ(gridWidths(BodyXml(QStringLiteral("| abcd | %1 |\n| --- | --- |").arg(longText))),
              (QList<int>{1413, 7947}));

    QStringList header;
    QStringList separator;
    // Thirty equal columns must share the same total: 30 times 312 is again 9360.
    for (int k = 0; k < 30; ++k) {
        header << QStringLiteral("c");
        separator << QStringLiteral("---");
    }
    const QList<int> widths =
        gridWidths(BodyXml(header.join(u'|') + QStringLiteral("\n") + separator.join(u'|')));
    EXPECT_EQ(widths, QList<int>(30, 312));
}

TEST(MarkdownText, DropsCharactersXmlForbids)
{
    // Mixes what must go with what must stay. Two control characters, U+FFFE, a high surrogate
    // followed by "c" and a low surrogate after a finished pair are dropped. The tab, the emoji,
    // which is a proper surrogate pair, and the markup characters are kept.
    const QString text = QStringLiteral("a") + QChar(0x01) + QChar(0x0B) + QStringLiteral("b") + QChar(0xFFFE)
                         + QChar(0xD800) + QStringLiteral("c\t") + QString::fromUcs4(U"😀") + QChar(0xDC00)
                         + QStringLiteral(" <&>\"'");
    const QByteArray xml = markdownToWordBodyXml(text);
    // The raw bytes are searched before any parsing, so the result does not depend on what the
    // parser tolerates. EF BF BE is U+FFFE in UTF-8.
    EXPECT_FALSE(xml.contains('\x01'));
    EXPECT_FALSE(xml.contains('\x0B'));
    EXPECT_FALSE(xml.contains("\xEF\xBF\xBE"));
    EXPECT_TRUE(QByteArrayView(xml).isValidUtf8());
    // Valid UTF-8 alone would not show a lone surrogate that had been turned into a replacement
    // character, so the parsed text is compared exactly as well.
    EXPECT_EQ(BodyXml(text).describe(), QStringList{QStringLiteral("Normal: [abc\t😀 <&>\"']")});
}

TEST(DocxPackage, HoldsItsPartsInOrder)
{
    using namespace std::chrono;
    // A UTC time point with an odd second and a fraction in microseconds, chosen so that rounding
    // in either time format below would show.
    const auto writtenAt = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 123456us;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("a.docx"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(DocxExporter().buildMarkdownDocument(QStringLiteral("Отчет <1> & \"2\"") + QChar(0x02),
                                                    QStringLiteral("# Заголовок"), writtenAt));
    // Closed before reading, since QFile may still hold part of the data in its buffer.
    file.close();

    const std::vector<ZipEntryInfo> entries = readZip(path);
    std::vector<std::string> names;
    for (const ZipEntryInfo &entry : entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.method, kDeflated) << entry.name;
        EXPECT_TRUE(
            entry.content.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"))
            << entry.name;
        pugi::xml_document document;
        EXPECT_TRUE(document.load_buffer(entry.content.constData(), entry.content.size())) << entry.name;
    }
    // The order matters as well as the set. The test itself relies on it further down, where entry
    // 3 is taken to be docProps/core.xml.
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/app.xml",
                                               "docProps/core.xml", "word/document.xml", "word/styles.xml",
                                               "word/numbering.xml", "word/_rels/document.xml.rels"}));
    // ZIP times hold local fields; ours are the UTC fields of the writing time.
    std::tm fields{};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024.
    fields.tm_year = 124;
    fields.tm_mon = 2;
    fields.tm_mday = 5;
    fields.tm_hour = 7;
    fields.tm_min = 8;
    // ZIP stores seconds in steps of two: 9 is halved to 4 and read back as 8.
    fields.tm_sec = 8;
    // Leaves it to mktime to find out whether summer time applies on that date in the zone of the
    // machine running the test.
    fields.tm_isdst = -1;
    EXPECT_EQ(entries[0].modified, std::mktime(&fields));

    const QByteArray core = entries[3].content;
    // The control character U+0002 at the end of the title must be gone, and the markup characters
    // must be escaped.
    EXPECT_TRUE(core.contains("<dc:title>Отчет &lt;1&gt; &amp; &quot;2&quot;</dc:title>"))
        << core.constData();
    EXPECT_TRUE(core.contains(">2024-03-05T07:08:09.123456Z</dcterms:created>"));
    EXPECT_TRUE(core.contains(">2024-03-05T07:08:09.123456Z</dcterms:modified>"));

    // A fraction of whole milliseconds is written with three digits, .120, where the time above
    // needed six, .123456. Empty title and text must still give a complete package.
    const QByteArray whole =
        DocxExporter().buildMarkdownDocument({}, {}, sys_days{2024y / 3 / 5} + 9s + 120ms);
    // Opening for writing alone truncates, so nothing of the first package remains behind the
    // second.
    QFile second(path);
    ASSERT_TRUE(second.open(QIODevice::WriteOnly));
    second.write(whole);
    second.close();
    EXPECT_TRUE(readZipEntry(path, "docProps/core.xml").contains(">2024-03-05T00:00:09.120Z<"));
}

TEST(DocxPackage, ElementsFollowTheSchemaOrder)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("order.docx"));
    // Holds one of each construct (heading, both lists, quote, rule, code, bold, italic, table),
    // so that the order check meets the properties each of them produces.
    DocxExporter().exportMarkdown(
        QStringLiteral("t"),
        QStringLiteral("# H\n- a\n1. b\n> q\n---\n`code` **b** *i*\n\n| a | b |\n|---|---|\n| 1 | 2 |"),
        path);
    for (const char *part : {"word/document.xml", "word/styles.xml", "word/numbering.xml"}) {
        const QByteArray xml = readZipEntry(path, part);
        pugi::xml_document document;
        ASSERT_TRUE(document.load_buffer(xml.constData(), xml.size()));
        expectSchemaOrder(document);
    }
    pugi::xml_document document;
    loadMainDocument(document, path);
    // Complete lists, so an added or missing element fails here as well as a misplaced one. The
    // template filler's tables leave out tblInd, so the two lists must not be unified without
    // care.
    EXPECT_EQ(childNames(elements(document, "tblPr")[0]),
              (QStringList{"tblW", "tblInd", "tblBorders", "tblLayout", "tblCellMar"}));
    EXPECT_EQ(childNames(elements(document, "sectPr")[0]), (QStringList{"pgSz", "pgMar", "cols", "docGrid"}));
}

TEST(ExportMarkdown, CreatesFoldersAndOverwrites)
{
    QTemporaryDir folder;
    // The ".." has to be resolved before folders are made: the file lands in a/c, and a/b must
    // never appear, as the check below confirms.
    const QString path = folder.filePath(QStringLiteral("a/b/../c/отчет.docx"));
    DocxExporter().exportMarkdown(QStringLiteral("Отчет"), QStringLiteral("Первый"), path);
    // The second export goes to the same path and must replace the first file without complaint.
    DocxExporter().exportMarkdown(QStringLiteral("Отчет"), QStringLiteral("Второй"), path);
    EXPECT_EQ(bodyLines(folder.filePath(QStringLiteral("a/c/отчет.docx"))),
              QStringList{QStringLiteral("Второй")});
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("a/b"))));
    // The exact listing also proves that no temporary file stays beside the document.
    EXPECT_EQ(folderEntries(folder.filePath(QStringLiteral("a/c"))),
              QStringList{QStringLiteral("отчет.docx")});
}

TEST(ExportMarkdown, FileSystemFailureReachesCaller)
{
    QTemporaryDir folder;
    // A plain file stands where the target's folder would have to be, so creating that folder must
    // fail on any platform.
    QFile blocker(folder.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString target = folder.filePath(QStringLiteral("file/x.docx"));
    try {
        DocxExporter().exportMarkdown({}, {}, target);
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemException &error) {
        // The error must carry the document's path, although the step that failed was the making
        // of its folder.
        EXPECT_EQ(error.path(), nativePath(target));
        EXPECT_FALSE(error.osError().isEmpty()); // why the folder could not be made
    }
}

// The failure names the file the caller asked for, as the platform writes
// it, never the temporary file beside it.
TEST(ExportMarkdown, AFailedWriteNamesTheTargetNotItsTemporaryFile)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("отчет.docx"));
    // Puts a folder, itself not empty, at the target's name plus ".tmp", where it can be neither
    // opened as a file nor simply deleted. This works only while the exporter uses that very name
    // for its temporary file.
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral(".tmp/inside")));
    try {
        DocxExporter().exportMarkdown({}, QStringLiteral("x"), target);
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.path(), nativePath(target));
        EXPECT_FALSE(error.text().contains(QStringLiteral(".tmp"))) << error.text().toStdString();
    }
}

// A write called off before it begins (its caller gave up waiting on the
// file system) leaves the file as it was and nothing beside it, whichever
// writer it is.
TEST(ExportMarkdown, AWriteCalledOffLeavesTheFileAsItWas)
{
    QTemporaryDir folder;
    const DocxTemplateService service(folder.filePath(QStringLiteral("templates")));
    const QString base = service.ensureBaseTemplate(folder.filePath(QStringLiteral("program")));
    const QString target = folder.filePath(QStringLiteral("out/отчет.docx"));
    // Writes the version that has to survive all the cancelled writes below.
    DocxExporter().exportMarkdown(QStringLiteral("Отчет"), QStringLiteral("Первый"), target);
    LiteralParagraph second;
    second.text = QStringLiteral("Второй");
    // The lambdas hold references to the locals above and run within this test, so those must be
    // declared before the table.
    const struct {
        const char *what;
        std::function<void(std::stop_token)> write;
    } cases[] = {
        {"Markdown",
         [&](std::stop_token stop) {
             DocxExporter().exportMarkdown(QStringLiteral("Отчет"), QStringLiteral("Второй"), target, stop);
         }},
        {"paragraphs word for word",
         [&](std::stop_token stop) {
             DocxExporter().exportParagraphs(QStringLiteral("Стенограмма"), {second}, target, stop);
         }},
        {"a template",
         [&](std::stop_token stop) {
             service.exportWithTemplate(target, QString(), QStringLiteral("Второй"), base, stop);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::stop_source stop;
        // The stop is requested before the write starts, so the outcome does not depend on timing
        // or on a second thread.
        stop.request_stop();
        EXPECT_THROW(c.write(stop.get_token()), FileSystemException);
        // Text and folder listing are checked after each writer, so a failure is traced to the
        // writer named by SCOPED_TRACE.
        EXPECT_EQ(bodyLines(target), QStringList{QStringLiteral("Первый")});
        EXPECT_EQ(folderEntries(folder.filePath(QStringLiteral("out"))),
                  QStringList{QStringLiteral("отчет.docx")});
    }
}

#ifdef Q_OS_LINUX
// A disk that fills up in the middle of the document: the system takes part
// of it and then says why no more goes in. Needs a file system small enough
// to fill, which only root can mount.
TEST(ExportMarkdown, AFullDiskIsNamedAsTheReason)
{
    // A skip returns from the test, so a machine without the needed rights reports it as skipped
    // and not as failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Declared before the mount so that its destructor, which deletes the tree, runs after the
    // unmount at the end.
    QTemporaryDir folder;
    // A mount namespace of this thread only, so that nothing outlives the test.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const QString small = folder.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    if (mount("tmpfs", small.toUtf8().constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // All but a few KiB taken.
    {
        // Takes 56 of the 64 KiB, which leaves at most 8 KiB. The block closes the file, so its
        // data is really on the tmpfs before the export starts.
        QFile filler(small + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        filler.write(QByteArray(56 * 1024, 'x'));
    }
    QString markdown;
    // Each line ends in a scattered number that deflate can hardly shorten: for i = 1 the
    // remainder is 427799, or "963b" in base 36. At nearly 20 bits each, 4000 of them need about
    // 10 KB, more than the space left. The 64-bit cast keeps the product from wrapping.
    for (int i = 0; i < 4000; ++i)
        markdown += QStringLiteral("Строка %1 отчета, которую сжатие не сведет на нет: %2\n\n")
                        .arg(i)
                        .arg(QString::number(std::uint64_t(i) * 2654435761u % 1000003u, 36));
    const QString target = small + QStringLiteral("/отчет.docx");
    try {
        DocxExporter().exportMarkdown(QStringLiteral("Отчет"), markdown, target);
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemException &error) {
        // The whole message is compared, so both the target's path and the reason given by the
        // system must be in it.
        EXPECT_EQ(error.text(), QStringLiteral("FileSystemException: Не удалось записать файл: %1 "
                                               "(на диске нет места).")
                                    .arg(target));
    }
    // The partly written file must have been removed, leaving only the filler.
    EXPECT_EQ(folderEntries(small), QStringList{QStringLiteral("filler")});
    // MNT_DETACH takes the mount out of the tree even if something still uses it. A folder that is
    // still a mount point could not be deleted with the temporary folder.
    umount2(small.toUtf8().constData(), MNT_DETACH);
}
#endif

// A transcript is a record: every utterance comes out of the document
// character for character, with a speaker label or without, whatever
// Markdown would make of it; headings and labels are where they were put.
TEST(LiteralParagraphs, EveryUtteranceComesOutAsItWasSaid)
{
    using Style = LiteralParagraph::Style;
    const QStringList utterances = markdownSignificantUtterances();
    // The headings carry underscores and asterisks too, so they are held to the same rule as the
    // utterances.
    QList<LiteralParagraph> paragraphs{{Style::heading1, {}, QStringLiteral("Стенограмма")},
                                       {Style::heading2, {}, QStringLiteral("да_или_нет *1*.nuv")}};
    QStringList expected{QStringLiteral("Стенограмма"), QStringLiteral("да_или_нет *1*.nuv")};
    for (const QString &text : utterances) {
        paragraphs.append({Style::normal, {}, text});
        expected << text;
    }
    // Every utterance goes in a second time behind a label that itself looks like markup. The
    // expected text has exactly one space between label and utterance.
    for (const QString &text : utterances) {
        paragraphs.append({Style::normal, QStringLiteral("Спикер *A*_1:"), text});
        expected << QStringLiteral("Спикер *A*_1: ") + text;
    }
    QTemporaryDir folder;
    const QString output = folder.filePath(QStringLiteral("стенограмма.docx"));
    DocxExporter().exportParagraphs(QStringLiteral("Стенограмма"), paragraphs, output);
    EXPECT_EQ(paragraphTexts(output), expected);

    pugi::xml_document document;
    loadMainDocument(document, output);
    expectSchemaOrder(document);
    const std::vector<pugi::xml_node> read = elements(document, "p");
    // Fatal, because the loop uses one index for both lists. It also shows that no utterance was
    // split into several paragraphs or dropped.
    ASSERT_EQ(read.size(), static_cast<size_t>(paragraphs.size()));
    for (size_t i = 0; i < read.size(); ++i) {
        const LiteralParagraph &paragraph = paragraphs[static_cast<qsizetype>(i)];
        const QString style = paragraph.style == Style::heading1   ? QStringLiteral("Heading1")
                              : paragraph.style == Style::heading2 ? QStringLiteral("Heading2")
                                                                   : QStringLiteral("Normal");
        EXPECT_EQ(attributeValue(child(child(read[i], "pPr"), "pStyle"), "val"), style) << i;
        // An utterance that begins like a list item must not become one.
        EXPECT_FALSE(child(child(read[i], "pPr"), "numPr")) << i;
        // Bold only for the label, nothing else marked up.
        const std::vector<pugi::xml_node> runs = elements(read[i], "r");
        // One run without a label, two with it. The first must equal the label exactly, so the
        // separating space belongs to the second run and is not bold.
        ASSERT_EQ(runs.size(), paragraph.label.isEmpty() ? 1u : 2u) << i;
        if (!paragraph.label.isEmpty()) {
            EXPECT_EQ(childNames(child(runs[0], "rPr")), QStringList{"b"});
            EXPECT_EQ(textOf(runs[0]), paragraph.label);
        }
        EXPECT_FALSE(child(runs.back(), "rPr")) << i;
    }
}

TEST(LiteralParagraphs, NoParagraphGivesOneEmptyParagraph)
{
    QTemporaryDir folder;
    const QString output = folder.filePath(QStringLiteral("пусто.docx"));
    DocxExporter().exportParagraphs(QStringLiteral("Стенограмма"), {}, output);
    // A list holding one empty string, which is not the same as an empty list: the body must
    // contain a paragraph even when there is nothing to write.
    EXPECT_EQ(paragraphTexts(output), QStringList{QString()});
}

TEST(SafeDocxFileName, MakesWindowsSafeNames)
{
    const QString emoji = QString::fromUcs4(U"😀");
    const QString longName(200, QLatin1Char('a'));
    // 109 letters and an emoji of two UTF-16 units make 111, so a cut at 110 would fall inside the
    // surrogate pair.
    const QString pairAtCut = QString(109, QLatin1Char('b')) + emoji + QStringLiteral("tail");
    // The name is cut to 110 UTF-16 units before the extension is added. A pair split by the cut
    // is dropped whole, leaving 109, while 108 letters and an emoji make exactly 110 and stay.
    // Trimming follows the cut: 105 letters and five spaces end up as 105. Each forbidden
    // character becomes one underscore, a name with nothing left gets the default one, and device
    // names get an underscore in front, with com10 not counting as one.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("a:b?"), QStringLiteral("a_b_.docx")},
        {QStringLiteral("<>\"/\\|*\t"), QStringLiteral("________.docx")},
        {QStringLiteral("..."), QStringLiteral("Документ.docx")},
        {QStringLiteral("  отчет . . "), QStringLiteral("отчет.docx")},
        {QStringLiteral("nul"), QStringLiteral("_nul.docx")},
        {QStringLiteral("COM1"), QStringLiteral("_COM1.docx")},
        {QStringLiteral("com10"), QStringLiteral("com10.docx")},
        {QStringLiteral("nul.txt"), QStringLiteral("nul.txt.docx")},
        {longName, QString(110, QLatin1Char('a')) + QStringLiteral(".docx")},
        {pairAtCut, QString(109, QLatin1Char('b')) + QStringLiteral(".docx")},
        {QString(108, QLatin1Char('c')) + emoji + QStringLiteral("tail"),
         QString(108, QLatin1Char('c')) + emoji + QStringLiteral(".docx")},
        {QString(105, QLatin1Char('d')) + QStringLiteral("     yyyy"),
         QString(105, QLatin1Char('d')) + QStringLiteral(".docx")},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(safeDocxFileName(input), expected) << input.toStdString();
}

} // namespace
} // namespace nuv
