/*
 * Exercises the DOCX template service from outside: small Word packages are written to a temporary
 * folder, inspected, marked or exported, and the result is read back through the service or
 * straight from the archive and its XML. Positions are block indexes with both ends included, and
 * a range whose end is one less than its start, such as (3, 2), is an insertion point before block
 * 3. Empty tagged areas come back from inspection in that same form, so what marking writes can be
 * compared with what inspection reads. The failure tests check two things together: the exact text
 * or type of the error, and that the file already at the output path is untouched.
 */
#include "report/docx_template.h"

#include "base/errors.h"
#include "model/app_config.h"
#include "report/docx_exporter.h"
#include "report/docx_package.h"

#include "docx_test_support.h"
#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

namespace nuv {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay outside the
// unnamed namespace below. Failed range comparisons then print as (1, 0) instead of raw bytes.
void PrintTo(const DocxBlockRange &range, std::ostream *os)
{
    *os << '(' << range.start << ", " << range.end << ')';
}

namespace {

using namespace test;

// Values of w:tag that make a content control an area. A control with another tag is treated as an
// ordinary unsupported block.
const QString kResults = QStringLiteral("polygraph.results");
const QString kQuestions = QStringLiteral("polygraph.questions");

// An unreadable or missing file gives the same empty array as an empty one, so the callers compare
// with contents known not to be empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces whatever the file held. The ASSERT leaves just this helper, not the calling test, which
// goes on after recording the failure. The file is closed on return, so the bytes are on disk
// before the service opens it.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Turns the expected exception into a comparable string. If nothing is thrown, the marker text
// differs from the expected messages and shows up in the failure output; an exception of another
// type passes through and fails the test.
QString messageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const DocxTemplateException &error) {
        return error.message();
    }
    return QStringLiteral("(no DocxTemplateException)");
}

// Gives each test its own folder and a service whose templates live in a subfolder of it. The
// fixture does not create that subfolder, so tests that place templates there call mkpath first.
class TemplateTest : public testing::Test {
protected:
    QString path(const QString &name) const { return folder_.filePath(name); }

    // Writes a package with the given body XML and returns its path, so it can be passed straight
    // to a service call.
    QString document(const QString &name, const QString &body) const
    {
        const QString file = path(name);
        writeWordDocument(file, body);
        return file;
    }

    // Must be declared before service_, whose initializer asks it for a path; members are
    // initialized in declaration order.
    QTemporaryDir folder_;
    DocxTemplateService service_{folder_.filePath(QStringLiteral("templates"))};
};

TEST_F(TemplateTest, InspectCutsBodyIntoBlocksAndAreas)
{
    // Five body children give three blocks: the heading, the table and the drawing paragraph. The
    // empty results area holds no block and the section properties are not one.
    const QString file = document(
        QStringLiteral("t.docx"),
        paragraphXml(QStringLiteral("Заголовок"), QStringLiteral("Heading1")) + areaXml(kResults, {})
            + QStringLiteral(
                "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p></w:tc>"
                "<w:tc><w:p><w:r><w:t>  b  c </w:t></w:r></w:p></w:tc></w:tr></w:tbl>")
            + QStringLiteral("<w:p><w:r><w:drawing/></w:r></w:p><w:sectPr/>"));
    const DocxTemplateInspection inspection = service_.inspect(file);
    ASSERT_EQ(inspection.blocks.size(), 3);
    EXPECT_EQ(inspection.blocks[0],
              (DocxTemplateBlock{DocxBlockKind::paragraph, QStringLiteral("Заголовок"), {}}));
    // The two runs "Hel" and "lo" of one cell are separate pieces: the block text joins pieces
    // with a middle dot, the cell text joins them with a space. Runs of spaces collapse and edges
    // are trimmed, so "  b  c " becomes "b c".
    EXPECT_EQ(inspection.blocks[1], (DocxTemplateBlock{DocxBlockKind::table,
                                                       QStringLiteral("Hel · lo · b c"),
                                                       {{QStringLiteral("Hel lo"), QStringLiteral("b c")}}}));
    // A paragraph without text that holds a drawing gets a fixed description, so the block is not
    // shown blank.
    EXPECT_EQ(inspection.blocks[2].text, QStringLiteral("Изображение или графический объект"));
    // The empty area stands after block 0 and before block 1, hence (1, 0). An area that is absent
    // altogether is nullopt instead, as the next check shows for the questions.
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{1, 0}));
    EXPECT_EQ(inspection.questionsRange, std::nullopt);
    EXPECT_TRUE(inspection.errors.isEmpty());
}

TEST_F(TemplateTest, InspectReportsAreaProblems)
{
    // A tagged control without w:sdtContent is reported and then not counted as an area. That is
    // why the first document yields two errors: the broken control, and the required results area
    // still missing.
    const QString noContent =
        QStringLiteral("<w:sdt><w:sdtPr><w:tag w:val=\"polygraph.results\"/></w:sdtPr></w:sdt>");
    // The second argument makes the results area mandatory. A missing questions area adds no error
    // even then.
    DocxTemplateInspection inspection = service_.inspect(
        document(QStringLiteral("a.docx"), paragraphXml(QStringLiteral("x")) + noContent), true);
    EXPECT_EQ(inspection.errors,
              (QStringList{QStringLiteral("Служебная область polygraph.results не содержит данных."),
                           QStringLiteral("Не задана обязательная область «Результаты».")}));
    EXPECT_EQ(inspection.resultsRange, std::nullopt);

    // Blocks are a = 0, q = 1 and b = 2; the last area is empty. Each kind is reported once as a
    // duplicate, in the order results, questions, although both ranges are still filled in.
    inspection = service_.inspect(
        document(QStringLiteral("b.docx"), areaXml(kResults, paragraphXml(QStringLiteral("a")))
                                               + areaXml(kQuestions, paragraphXml(QStringLiteral("q")))
                                               + areaXml(kResults, paragraphXml(QStringLiteral("b")))
                                               + areaXml(kQuestions, {})));
    EXPECT_EQ(inspection.errors, (QStringList{QStringLiteral("Найдено несколько областей «Результаты»."),
                                              QStringLiteral("Найдено несколько областей «Вопросы».")}));
    // The second results area replaces the first, giving (2, 2) and not (0, 0). The second
    // questions area is empty and would be (3, 2), but it does not displace the filled one at (1,
    // 1).
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{2, 2}));
    EXPECT_EQ(inspection.questionsRange, (DocxBlockRange{1, 1}));
}

TEST_F(TemplateTest, OtherElementsAreUnsupportedBlocks)
{
    // Block 0 is a bookmark, block 1 a control with a foreign tag and block 2 a plain paragraph.
    // Elements that cannot be replaced still take an index, so ranges keep matching the positions
    // in the body.
    const QString file = document(
        QStringLiteral("u.docx"),
        QStringLiteral("<w:bookmarkStart w:id=\"0\" w:name=\"x\"/>")
            + QStringLiteral(
                  "<w:sdt><w:sdtPr><w:tag w:val=\"other\"/></w:sdtPr><w:sdtContent>%1</w:sdtContent></w:sdt>")
                  .arg(paragraphXml(QStringLiteral("в чужой области")))
            + paragraphXml(QStringLiteral("текст")));
    const DocxTemplateInspection inspection = service_.inspect(file);
    ASSERT_EQ(inspection.blocks.size(), 3);
    EXPECT_EQ(inspection.blocks[0].kind, DocxBlockKind::unsupported);
    EXPECT_EQ(inspection.blocks[1].kind, DocxBlockKind::unsupported);
    // The text inside a foreign control is still collected, although the control counts as one
    // block and its paragraph gets no index of its own.
    EXPECT_EQ(inspection.blocks[1].text, QStringLiteral("в чужой области"));
    // The range (1, 2) also covers a normal paragraph: one unsupported block anywhere in the range
    // is enough for a refusal.
    for (const DocxBlockRange range : {DocxBlockRange{0, 0}, DocxBlockRange{1, 2}}) {
        EXPECT_EQ(messageOf([&] {
                      service_.saveMarkedTemplate(path(QStringLiteral("out.docx")), {}, range, file);
                  }),
                  QStringLiteral("Область содержит элемент, который пока нельзя заменять."));
    }
    // The refusal comes before the output is created, so the file must not exist even after two
    // attempts.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.docx"))));
    // An insertion point above an unsupported block is allowed.
    service_.saveMarkedTemplate(path(QStringLiteral("out.docx")), {}, DocxBlockRange{1, 0}, file);
    // An insertion point wraps no block, so the unsupported one beside it does not matter. The new
    // empty area adds no index either, and reading it back gives the same (1, 0).
    EXPECT_EQ(service_.inspect(path(QStringLiteral("out.docx"))).resultsRange, (DocxBlockRange{1, 0}));
}

TEST(DocxTemplateInspection, TextForRange)
{
    DocxTemplateInspection inspection;
    // Range (2, 4) covers " A ", "" and "B". Texts are trimmed, the blank one is dropped without
    // leaving a gap, and the rest are joined by an empty line: "A", blank line, "B".
    for (const char *text : {"x", "y", " A ", "", "B", "z"})
        inspection.blocks << DocxTemplateBlock{DocxBlockKind::paragraph, QString::fromUtf8(text), {}};
    EXPECT_EQ(inspection.textForRange(DocxBlockRange{2, 4}), QStringLiteral("A\n\nB"));
    EXPECT_EQ(inspection.textForRange(DocxBlockRange{2, 1}), QString());
    EXPECT_EQ(inspection.textForRange(std::nullopt), QString());
    // A range past the last block gives an empty string instead of reading outside the list, so a
    // range kept from another inspection does no harm here.
    EXPECT_EQ(DocxTemplateInspection().textForRange(DocxBlockRange{0, 0}), QString());
}

// Filled ranges overlap when they share a block, as (0, 2) and (2, 4) share block 2. An insertion
// point overlaps a range when it falls strictly inside: (4, 3) lies between blocks 3 and 4 of (3,
// 5), while (3, 2) and (6, 5) touch its edges. Two insertion points at one place do not overlap.
TEST(DocxBlockRange, Overlaps)
{
    struct Case {
        DocxBlockRange a, b;
        bool overlaps;
    };
    const Case cases[] = {
        {{0, 2}, {3, 4}, false}, {{0, 2}, {2, 4}, true}, {{3, 2}, {3, 2}, false},
        {{3, 2}, {3, 5}, false}, {{4, 3}, {3, 5}, true}, {{6, 5}, {3, 5}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a.overlaps(c.b), c.overlaps)
            << c.a.start << "," << c.a.end << " / " << c.b.start << "," << c.b.end;
        // The relation has to be symmetric, so each pair is also tried the other way round.
        EXPECT_EQ(c.b.overlaps(c.a), c.overlaps);
    }
}

TEST_F(TemplateTest, MarkingWrapsRangesAndInsertionPoints)
{
    QString body;
    for (const char *text : {"p0", "p1", "p2", "p3", "p4"})
        body += paragraphXml(QString::fromUtf8(text));
    const QString source = document(QStringLiteral("s.docx"),
                                    body + QStringLiteral("<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>"));
    const QString output = path(QStringLiteral("marked.docx"));

    // The range arguments are questions first, then results. Both are the same insertion point
    // before block 3, which is allowed because insertion points there do not overlap; the results
    // area is then written ahead of the questions area.
    service_.saveMarkedTemplate(output, DocxBlockRange{3, 2}, DocxBlockRange{3, 2}, source);
    pugi::xml_document marked;
    loadMainDocument(marked, output);
    const pugi::xml_node markedBody = elements(marked, "body")[0];
    // Both areas stand between p2 and p3, and the section properties stay last in the body, where
    // Word expects them.
    EXPECT_EQ(childNames(markedBody), (QStringList{"p", "p", "p", "sdt", "sdt", "p", "p", "sectPr"}));
    const auto areas = elements(markedBody, "sdt");
    // The order of these children matters as well as their presence, because the Word schema
    // defines a sequence; expectSchemaOrder below checks the document as a whole.
    EXPECT_EQ(childNames(child(areas[0], "sdtPr")), (QStringList{"alias", "tag", "id", "lock"}));
    EXPECT_EQ(attributeValue(child(child(areas[0], "sdtPr"), "alias"), "val"),
              QStringLiteral("Результаты обработки"));
    EXPECT_EQ(attributeValue(child(child(areas[0], "sdtPr"), "tag"), "val"), kResults);
    EXPECT_EQ(attributeValue(child(child(areas[0], "sdtPr"), "id"), "val"), QStringLiteral("780001"));
    EXPECT_EQ(attributeValue(child(child(areas[0], "sdtPr"), "lock"), "val"), QStringLiteral("sdtLocked"));
    EXPECT_EQ(attributeValue(child(child(areas[1], "sdtPr"), "alias"), "val"),
              QStringLiteral("Проверочные вопросы"));
    EXPECT_EQ(attributeValue(child(child(areas[1], "sdtPr"), "id"), "val"), QStringLiteral("780002"));
    expectSchemaOrder(marked);

    // Marking again dissolves the old areas and wraps only the new ranges.
    service_.saveMarkedTemplate(output, DocxBlockRange{0, 0}, DocxBlockRange{2, 4}, output);
    // The second marking had the same file as source and output, so the source must be read
    // completely before the output is replaced.
    const DocxTemplateInspection inspection = service_.inspect(output, true);
    EXPECT_EQ(inspection.questionsRange, (DocxBlockRange{0, 0}));
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{2, 4}));
    EXPECT_TRUE(inspection.errors.isEmpty());
    // One line stands for each body child. Had the two empty areas of the first marking survived,
    // further "[sdt]" lines would appear here.
    EXPECT_EQ(bodyLines(output), (QStringList{"[sdt]", "p1", "[sdt]"}));
    EXPECT_EQ(inspection.textForRange(inspection.resultsRange), QStringLiteral("p2\n\np3\n\np4"));
    // The output is written under this temporary name first; after success nothing of it may
    // remain.
    EXPECT_FALSE(QFile::exists(output + QStringLiteral(".tmp")));
}

TEST_F(TemplateTest, MarkingRefusesBadRanges)
{
    const QString source = document(QStringLiteral("s.docx"),
                                    paragraphXml(QStringLiteral("a")) + paragraphXml(QStringLiteral("b")));
    const QString output = path(QStringLiteral("out.docx"));
    struct Case {
        std::optional<DocxBlockRange> questions;
        DocxBlockRange results;
        QString message;
    };
    // The source has blocks 0 and 1. A range is malformed if its start is negative, as in (-1,
    // -2), or its end is below start - 1, as in (1, -1). Next, (0, 1) and (1, 1) share block 1. In
    // the last three the shape is right but the position is not: even the insertion point (2, 1)
    // is refused, since there is no block 2 to stand before.
    const Case cases[] = {
        {std::nullopt, {-1, -2}, QStringLiteral("Некорректная область «Результаты».")},
        {std::nullopt, {1, -1}, QStringLiteral("Некорректная область «Результаты».")},
        {DocxBlockRange{1, -1}, {0, 0}, QStringLiteral("Некорректная область «Вопросы».")},
        {DocxBlockRange{0, 1},
         {1, 1},
         QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться.")},
        {std::nullopt, {2, 1}, QStringLiteral("Выбранная область выходит за документ.")},
        {std::nullopt, {1, 2}, QStringLiteral("Выбранная область выходит за документ.")},
        {DocxBlockRange{2, 2}, {0, 0}, QStringLiteral("Выбранная область выходит за документ.")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(messageOf([&] { service_.saveMarkedTemplate(output, c.questions, c.results, source); }),
                  c.message);
        EXPECT_FALSE(QFile::exists(output));
    }
}

// One way to spoil a package: write creates the file at the given path, and message is the user
// text expected from both inspecting and marking it. The name becomes part of the test name, so it
// may hold only letters, digits and underscores.
struct BadPackage {
    const char *name;
    std::function<void(const QString &)> write;
    QString message;
};

class BadTemplates : public TemplateTest, public testing::WithParamInterface<BadPackage> {};

TEST_P(BadTemplates, FailWithUserTextAndWriteNothing)
{
    const QString source = path(QStringLiteral("bad.docx"));
    GetParam().write(source);
    const QString output = path(QStringLiteral("out.docx"));
    // An earlier output is put in place so that the test can tell "left alone" from "written and
    // removed".
    writeBytes(output, "previous");
    EXPECT_EQ(messageOf([&] { service_.inspect(source); }), GetParam().message);
    // The range (0, -1) is a well-formed insertion point before the first block, so the failure
    // expected here comes from the package and not from the range check.
    EXPECT_EQ(messageOf([&] {
                  service_.saveMarkedTemplate(output, {}, DocxBlockRange{0, -1}, source);
              }),
              GetParam().message);
    EXPECT_EQ(fileBytes(output), QByteArray("previous"));
    EXPECT_FALSE(QFile::exists(output + QStringLiteral(".tmp")));
}

// Takes the whole XML as raw bytes, with no body wrapper, so a case can pass broken encoding,
// broken tags or nothing at all.
void writeMainDocument(const QString &path, const QByteArray &xml)
{
    writeZip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

// The first text covers what fails before parsing: the archive, the size limit, an empty part,
// invalid UTF-8. The second covers bytes that were read but are not a well-formed document with a
// body, including one nested too deeply.
const QString kDamaged = QStringLiteral("DOCX поврежден, зашифрован или имеет неподдерживаемую структуру.");
const QString kBadXml = QStringLiteral("Некорректный XML основного документа.");

// A main document that inflates past the limit: empty paragraphs, which
// cost inspection the most memory for their size.
QByteArray oversizedMainDocument()
{
    const QByteArray head = QByteArrayLiteral("<w:document xmlns:w=\"") + kWordNamespace + "\"><w:body>";
    const QByteArray tail = "</w:body></w:document>";
    // One "<w:p/>" is 6 bytes. The division rounds down and the extra paragraph carries the total
    // past the limit by 1 to 6 bytes: with 100 bytes left, 16 + 1 paragraphs take 102.
    const auto count =
        static_cast<qsizetype>(docx_package::kMaxPartBytes - head.size() - tail.size()) / 6 + 1;
    return head + QByteArray("<w:p/>").repeated(count) + tail;
}

// The package with the unpacked size of its only entry stated as 6 bytes
// in both headers: the data inflate to more than the archive claims.
void understateSize(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Finds the first central directory header by its signature. This is enough because the
    // package has a single entry.
    const qsizetype central = bytes.indexOf("PK\x01\x02");
    ASSERT_TRUE(bytes.startsWith("PK\x03\x04") && central > 0);
    // In the ZIP format the unpacked size is at offset 22 of the local header and 24 of the
    // central one, as four little-endian bytes. The explicit length 4 is needed because the value
    // contains zero bytes, which would otherwise end the literal.
    for (const qsizetype field : {qsizetype(22), central + 24})
        bytes.replace(field, 4, QByteArray("\x06\x00\x00\x00", 4));
    // Reading left the position at the end of the file. The patched bytes have the same length, so
    // writing from the start replaces the old contents exactly.
    file.seek(0);
    file.write(bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTemplates,
    testing::Values(
        BadPackage{"NotZip", [](const QString &path) { writeBytes(path, "PK\x03\x04 not really a zip"); },
                   kDamaged},
        BadPackage{"Empty", [](const QString &path) { writeBytes(path, {}); }, kDamaged},
        BadPackage{"NoMainDocument",
                   [](const QString &path) {
                       // The entry name lacks just the dot, and a folder entry stands beside it.
                       // The main document must be found by its exact name, not by a pattern in
                       // which a dot matches any character or nothing.
                       writeZip(path, {{"word/", {}}, {"word/documentxml", "<a/>"}});
                   },
                   QStringLiteral("В документе отсутствует word/document.xml.")},
        BadPackage{"Truncated",
                   [](const QString &path) {
                       writeWordDocument(path, paragraphXml(QStringLiteral("x")));
                       // The end record of a ZIP archive takes at least 22 bytes at the end of the
                       // file, so cutting 30 removes it and the directory can no longer be
                       // located.
                       QFile file(path);
                       file.open(QIODevice::ReadWrite);
                       file.resize(file.size() - 30);
                   },
                   kDamaged},
        // An empty part's bytes are no storage of their own: the parser must
        // never be handed them (it wrote its end mark into Qt's read-only
        // empty text and crashed every start with such a template).
        BadPackage{"EmptyMainDocument", [](const QString &path) { writeMainDocument(path, {}); }, kDamaged},
        BadPackage{"StoredEmptyMainDocument",
                   [](const QString &path) {
                       writeZip(path, {{"word/document.xml", {}, false}});
                   },
                   kDamaged},
        BadPackage{"BlankMainDocument", [](const QString &path) { writeMainDocument(path, " \r\n\t"); },
                   kBadXml},
        BadPackage{"OneByteMainDocument", [](const QString &path) { writeMainDocument(path, "<"); }, kBadXml},
        BadPackage{"InvalidUtf8", [](const QString &path) { writeMainDocument(path, "<a>\xC3\x28</a>"); },
                   kDamaged},
        BadPackage{"MismatchedTags",
                   [](const QString &path) {
                       // The paragraph is still open when the body closes, so the tags do not pair
                       // up.
                       writeMainDocument(path, "<w:document><w:body><w:p></w:body></w:document>");
                   },
                   kBadXml},
        BadPackage{"Unclosed", [](const QString &path) { writeMainDocument(path, "<w:document><w:body>"); },
                   kBadXml},
        BadPackage{
            "TwoRoots",
            [](const QString &path) { writeMainDocument(path, "<w:document><w:body/></w:document><x/>"); },
            kBadXml},
        BadPackage{
            "TextOutsideRoot",
            [](const QString &path) { writeMainDocument(path, "<w:document><w:body/></w:document>text"); },
            kBadXml},
        BadPackage{
            "CharacterOutsideRoot",
            [](const QString &path) { writeMainDocument(path, "<w:document><w:body/></w:document>x"); },
            kBadXml},
        BadPackage{"DeclarationInsideElement",
                   [](const QString &path) {
                       // An XML declaration is allowed only at the very start of a document; the
                       // body after it is there so that the declaration is the one thing wrong.
                       writeMainDocument(path, "<w:document><?xml version=\"1.0\"?><w:body/></w:document>");
                   },
                   kBadXml},
        BadPackage{"NoBody", [](const QString &path) { writeMainDocument(path, "<w:document/>"); }, kBadXml},
        BadPackage{"MainDocumentPastTheSizeLimit",
                   [](const QString &path) { writeMainDocument(path, oversizedMainDocument()); }, kDamaged},
        BadPackage{"MainDocumentLargerThanStated",
                   [](const QString &path) {
                       // The part is 34 bytes long, while both headers will claim 6. Inflating has
                       // to stop with an error instead of writing past a buffer sized from the
                       // header.
                       writeZip(path, {{"word/document.xml", "<w:document><w:body/></w:document>"}});
                       understateSize(path);
                   },
                   kDamaged},
        // Deep enough to run the stack out in a walk that recurses per level.
        BadPackage{"NestedTooDeeply",
                   [](const QString &path) { writeWordDocument(path, deeplyNestedParagraphXml(200'000)); },
                   kBadXml}),
    [](const testing::TestParamInfo<BadPackage> &info) { return std::string(info.param.name); });

// A main document of exactly the largest size read: read and inspected
// like any other (the parser's end mark goes into the array's own
// terminating zero, not past it).
TEST_F(TemplateTest, AMainDocumentExactlyAtTheSizeLimitIsRead)
{
    const QByteArray head = QByteArrayLiteral("<w:document xmlns:w=\"") + kWordNamespace
                            + "\"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>";
    const QByteArray tail = "</w:body></w:document>";
    // Spaces between the paragraph and the closing tags bring the document to the exact limit.
    // White space in the body forms no block, so a single block is still expected.
    const auto fill = static_cast<qsizetype>(docx_package::kMaxPartBytes) - head.size() - tail.size();
    QByteArray xml = head + QByteArray(fill, ' ') + tail;
    // Guards the arithmetic above: a document even one byte shorter would leave the boundary
    // untested.
    ASSERT_EQ(static_cast<std::uint64_t>(xml.size()), docx_package::kMaxPartBytes);
    const QString source = path(QStringLiteral("limit.docx"));
    writeMainDocument(source, xml);
    const DocxTemplateInspection inspection = service_.inspect(source);
    ASSERT_EQ(inspection.blocks.size(), 1);
    EXPECT_EQ(inspection.blocks[0].text, QStringLiteral("x"));

    // One byte more is refused before anything is inflated.
    xml.insert(head.size(), ' ');
    writeMainDocument(source, xml);
    EXPECT_EQ(messageOf([&] { service_.inspect(source); }), kDamaged);
}

TEST_F(TemplateTest, OnlyExistingDocxFilesAreRead)
{
    const QString text = path(QStringLiteral("a.txt"));
    writeWordDocument(text, paragraphXml(QStringLiteral("x")));
    // The text file is a proper Word package under the wrong extension, the second file does not
    // exist, and an empty name gives the temporary folder itself. All three get the same request
    // to choose an existing DOCX file.
    for (const QString &file : {text, path(QStringLiteral("missing.docx")), path(QString())})
        EXPECT_EQ(messageOf([&] { service_.inspect(file); }),
                  QStringLiteral("Выберите существующий файл DOCX."));
    // The extension is compared without regard to case.
    const QString upper = path(QStringLiteral("A.DOCX"));
    writeWordDocument(upper, paragraphXml(QStringLiteral("x")));
    EXPECT_EQ(service_.inspect(upper).blocks.size(), 1);
}

TEST_F(TemplateTest, FailedWriteLeavesPreviousOutput)
{
    const QString source = document(QStringLiteral("s.docx"), paragraphXml(QStringLiteral("a")));
    const QString output = path(QStringLiteral("out.docx"));
    writeBytes(output, "previous");
    // The temporary file cannot be created: a folder stands in its place.
    ASSERT_TRUE(QDir().mkpath(output + QStringLiteral(".tmp")));
    // Trouble with the disk is a FileSystemException, not the DocxTemplateException used for bad
    // templates, so messageOf would not catch it.
    EXPECT_THROW(service_.saveMarkedTemplate(output, {}, DocxBlockRange{0, 0}, source), FileSystemException);
    EXPECT_EQ(fileBytes(output), QByteArray("previous"));
}

// Every document write goes through "<output>.tmp": a disk that fills up on
// the way leaves the previous file as it was and nothing beside it.
TEST_F(TemplateTest, FullDiskLeavesPreviousFileAndNoTemporary)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "the full disk is a file size limit of the process, which Windows does not have";
#endif
    // Serves two cases: the template export needs the results area to fill, and the marking case
    // wraps the paragraph after it, which is block 1.
    const QString marked =
        document(QStringLiteral("marked.docx"), areaXml(kResults, paragraphXml(QStringLiteral("x")))
                                                    + paragraphXml(QStringLiteral("после")));
    struct Case {
        const char *name;
        std::function<void(const QString &)> write;
    };
    const Case cases[] = {
        {"PlainExport",
         [](const QString &output) {
             DocxExporter().exportMarkdown(QStringLiteral("Отчет"), QStringLiteral("# Отчет\n\nТекст"),
                                           output);
         }},
        {"TemplateFill",
         [&](const QString &output) {
             service_.exportWithTemplate(output, {}, QStringLiteral("Текст"), marked);
         }},
        {"Marking",
         [&](const QString &output) {
             service_.saveMarkedTemplate(output, {}, DocxBlockRange{1, 1}, marked);
         }},
        {"BaseTemplate",
         [&](const QString &output) {
             // This call takes a folder, not a file name, and chooses base_template.docx itself.
             // For that reason the loop below uses this file name for the output of all the cases.
             // The old contents are no usable template, so a new one has to be written.
             DocxTemplateService(QFileInfo(output).path())
                 .ensureBaseTemplate(path(QStringLiteral("program")));
         }},
    };
    const QByteArray previous("previous report");
    for (const Case &c : cases) {
        const QString folder = path(QString::fromUtf8(c.name));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString output = folder + QStringLiteral("/base_template.docx");
        writeBytes(output, previous);
        {
            // The limit ends with this inner scope, before the next case has to write its own
            // starting file. At 256 bytes a document cannot be completed, so the error comes while
            // writing.
            const FileSizeLimit fullDisk(256);
            EXPECT_THROW(c.write(output), FileSystemException) << c.name;
        }
        EXPECT_EQ(fileBytes(output), previous) << c.name;
        // Listing the folder catches a leftover under any name, not just the expected ".tmp".
        EXPECT_EQ(folderEntries(folder), QStringList{QStringLiteral("base_template.docx")}) << c.name;
    }

    // A complete temporary file that cannot take the place of the target
    // (a folder stands there) is removed as well.
    const QString folder = path(QStringLiteral("blocked"));
    // The folder has something inside it, so it cannot be replaced or removed like an empty one.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/report.docx/inside")));
    EXPECT_THROW(
        DocxExporter().exportMarkdown({}, QStringLiteral("x"), folder + QStringLiteral("/report.docx")),
        FileSystemException);
    EXPECT_EQ(folderEntries(folder), QStringList{QStringLiteral("report.docx")});
}

TEST_F(TemplateTest, UntouchedEntriesAreCopiedAsStored)
{
    const QString output = path(QStringLiteral("out.docx"));
    const QString source = fixturePath(QStringLiteral("foreign_entries.docx"));
    service_.saveMarkedTemplate(output, {}, DocxBlockRange{2, 2}, source);
    const std::vector<ZipEntryInfo> before = readZip(source);
    const std::vector<ZipEntryInfo> after = readZip(output);
    ASSERT_EQ(after.size(), before.size());
    // Comparing by index also checks that the entries keep their order in the archive.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].method, before[i].method) << before[i].name;
        EXPECT_EQ(after[i].externalAttributes, before[i].externalAttributes) << before[i].name;
        EXPECT_EQ(after[i].modified, before[i].modified) << before[i].name;
        if (before[i].name != "word/document.xml") {
            // The raw stored bytes are compared, not the unpacked contents, so unpacking and
            // compressing an entry again could be noticed even if its contents were unchanged.
            EXPECT_EQ(after[i].storedBytes, before[i].storedBytes) << before[i].name;
        }
    }
    EXPECT_EQ(before[4].name, "word/document.xml");
    // The rewritten main document also keeps its method: it was stored without compression and
    // must not become compressed.
    EXPECT_EQ(after[4].method, kStored);
    // The main document keeps its declaration and everything outside the body.
    const QByteArray xml = after[4].content;
    EXPECT_TRUE(
        xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "));
    EXPECT_EQ(service_.inspect(output).blocks[0].text, QStringLiteral("Изображение или графический объект"));
}

TEST_F(TemplateTest, ForeignPrefixGainsWordDeclaration)
{
    const QString source = fixturePath(QStringLiteral("prefix_ns0.docx"));
    const DocxTemplateInspection inspection = service_.inspect(source, true);
    EXPECT_EQ(inspection.questionsRange, (DocxBlockRange{1, 1}));
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{2, 2}));
    EXPECT_TRUE(inspection.errors.isEmpty());

    const QString output = path(QStringLiteral("out.docx"));
    // New areas are created as "w:sdt", while this document binds the Word namespace to "ns0".
    // Without an added xmlns:w on the root the new elements would have an undeclared prefix; the
    // existing elements keep theirs.
    service_.saveMarkedTemplate(output, DocxBlockRange{3, 3}, DocxBlockRange{0, 0}, source);
    pugi::xml_document document;
    loadMainDocument(document, output);
    const pugi::xml_node root = document.document_element();
    EXPECT_STREQ(root.name(), "ns0:document");
    EXPECT_STREQ(root.attribute("xmlns:w").value(), kWordNamespace);
    EXPECT_STREQ(elements(root, "sdt")[0].name(), "w:sdt");
    EXPECT_EQ(service_.inspect(output).resultsRange, (DocxBlockRange{0, 0}));
}

// LibreOffice writes a content control inside its paragraph: a paragraph
// that holds nothing but a tagged control is that area's block, a tagged
// control amid other text is no area.
TEST_F(TemplateTest, ParagraphHoldingOnlyAControlIsTheAreaBlock)
{
    const QString source = fixturePath(QStringLiteral("lo_controls.docx"));
    const DocxTemplateInspection inspection = service_.inspect(source, true);
    EXPECT_TRUE(inspection.errors.isEmpty()) << inspection.errors.join(u'\n').toStdString();
    EXPECT_EQ(inspection.questionsRange, (DocxBlockRange{3, 3}));
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{5, 5}));
    EXPECT_EQ(inspection.textForRange(inspection.resultsRange), QStringLiteral("Здесь будут результаты"));
    EXPECT_EQ(inspection.blocks.size(), 7);
    EXPECT_EQ(inspection.blocks[6].text, QStringLiteral("Специалист: ФИО, подпись ____________"));

    const QString templates = path(QStringLiteral("templates"));
    QDir().mkpath(templates);
    // The same file must also qualify in the template list, which then holds two entries: the base
    // template created by loading, and this one.
    QFile::copy(source, templates + QStringLiteral("/lo_controls.docx"));
    const QList<DocxTemplateInfo> list = service_.loadTemplates(path(QStringLiteral("program")));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].name, QStringLiteral("lo_controls"));
    EXPECT_TRUE(list[1].hasQuestions);

    // Marking again dissolves the controls of both areas; the one amid the
    // text stays as it is.
    const QString output = path(QStringLiteral("marked.docx"));
    service_.saveMarkedTemplate(output, DocxBlockRange{1, 1}, DocxBlockRange{5, 6}, source);
    const DocxTemplateInspection marked = service_.inspect(output, true);
    EXPECT_TRUE(marked.errors.isEmpty()) << marked.errors.join(u'\n').toStdString();
    EXPECT_EQ(marked.questionsRange, (DocxBlockRange{1, 1}));
    EXPECT_EQ(marked.resultsRange, (DocxBlockRange{5, 6}));
    EXPECT_EQ(bodyLines(output), (QStringList{"Заключение специалиста", "[sdt]", "Вопросы",
                                              "Здесь будут вопросы", "Результаты", "[sdt]"}));
    pugi::xml_document document;
    loadMainDocument(document, output);
    // Two new areas and the control amid the text make three. A fourth would mean that an old area
    // control had survived.
    EXPECT_EQ(elements(document, "sdt").size(), 3u);
    // Paragraph 3 is the former questions block. It must remain as plain text with its control
    // removed.
    EXPECT_EQ(elements(elements(document, "p")[3], "sdt").size(), 0u);
}

// Adds the two places a base template can come from: the user's own folder, which is the one
// service_ works on, and the copy under the program folder that is tried before generating a new
// one.
class BaseTemplateTest : public TemplateTest {
protected:
    QString base() const { return path(QStringLiteral("templates/base_template.docx")); }
    QString programFolder() const { return path(QStringLiteral("program")); }
    QString programCopy() const { return path(QStringLiteral("program/templates/base_template.docx")); }
};

TEST_F(BaseTemplateTest, GeneratedWhenMissing)
{
    // With neither a base nor a program copy present, the template is generated and its folder
    // created. The returned path uses the platform's separators.
    EXPECT_EQ(service_.ensureBaseTemplate(programFolder()), test::nativePath(base()));
    const DocxTemplateInspection inspection = service_.inspect(base(), true);
    EXPECT_TRUE(inspection.errors.isEmpty());
    EXPECT_EQ(inspection.questionsRange, (DocxBlockRange{2, 2}));
    EXPECT_EQ(inspection.resultsRange, (DocxBlockRange{4, 4}));
    EXPECT_EQ(bodyLines(base()), (QStringList{"Базовый шаблон", "Проверочные вопросы", "[sdt]",
                                              "Результаты обработки", "[sdt]"}));
    EXPECT_EQ(inspection.textForRange(inspection.resultsRange),
              QStringLiteral("Здесь будут размещены результаты обработки."));
}

TEST_F(BaseTemplateTest, UsableBaseIsKept)
{
    QDir().mkpath(path(QStringLiteral("templates")));
    // This base has no questions area: a single results area is enough to keep it. The byte
    // comparison below proves that it is not even rewritten.
    writeWordDocument(base(), areaXml(kResults, paragraphXml(QStringLiteral("мой"))));
    const QByteArray before = fileBytes(base());
    service_.ensureBaseTemplate(programFolder());
    EXPECT_EQ(fileBytes(base()), before);
}

TEST_F(BaseTemplateTest, DamagedBaseIsReplacedByProgramCopyOrGenerated)
{
    QDir().mkpath(path(QStringLiteral("templates")));
    QDir().mkpath(path(QStringLiteral("program/templates")));
    writeBytes(base(), "damaged");
    writeWordDocument(programCopy(), areaXml(kResults, paragraphXml(QStringLiteral("из программы"))));
    EXPECT_EQ(service_.loadTemplates(programFolder()).size(), 1);
    // The replacement is a byte-for-byte copy of the program's file, not a newly built document.
    EXPECT_EQ(fileBytes(base()), fileBytes(programCopy()));

    // A base without a results area is not usable either; nor is a copy
    // with two of them.
    writeWordDocument(base(), paragraphXml(QStringLiteral("без области")));
    writeWordDocument(programCopy(), areaXml(kResults, {}) + areaXml(kResults, {}));
    const QList<DocxTemplateInfo> templates = service_.loadTemplates(programFolder());
    ASSERT_EQ(templates.size(), 1);
    // Both candidates are valid packages but fail the area check, so the result must be the
    // generated template, recognized by its title.
    EXPECT_EQ(bodyLines(base()).first(), QStringLiteral("Базовый шаблон"));
}

TEST_F(BaseTemplateTest, FailedGenerationLeavesPreviousFile)
{
    QDir().mkpath(path(QStringLiteral("templates")));
    // The base is damaged and there is no program copy, which forces the generating path whose
    // write is then blocked.
    writeBytes(base(), "damaged");
    // The temporary file cannot be created: a folder stands in its place.
    ASSERT_TRUE(QDir().mkpath(base() + QStringLiteral(".tmp")));
    EXPECT_THROW(service_.ensureBaseTemplate(programFolder()), FileSystemException);
    EXPECT_EQ(fileBytes(base()), QByteArray("damaged"));
}

TEST_F(BaseTemplateTest, LoadListsUsableTemplatesBaseFirst)
{
    const QString templates = path(QStringLiteral("templates"));
    QDir().mkpath(templates);
    // Four files belong in the list, the base among them although it is created by loading. The
    // rest are skipped without an error: no area, two results areas, another extension, a broken
    // archive, an empty main document, and a folder whose name ends in .docx.
    writeWordDocument(templates + QStringLiteral("/Ярче.docx"), areaXml(kResults, {}));
    writeWordDocument(templates + QStringLiteral("/альфа.DOCX"),
                      areaXml(kResults, {}) + areaXml(kQuestions, {}));
    writeWordDocument(templates + QStringLiteral("/Beta.docx"), areaXml(kResults, {}));
    writeWordDocument(templates + QStringLiteral("/no_area.docx"), paragraphXml(QStringLiteral("x")));
    writeWordDocument(templates + QStringLiteral("/two.docx"), areaXml(kResults, {}) + areaXml(kResults, {}));
    writeWordDocument(templates + QStringLiteral("/other.txt"), areaXml(kResults, {}));
    writeBytes(templates + QStringLiteral("/broken.docx"), "x");
    writeZip(templates + QStringLiteral("/empty_main.docx"), {{"word/document.xml", {}}});
    QDir().mkpath(templates + QStringLiteral("/folder.docx"));

    const QList<DocxTemplateInfo> list = service_.loadTemplates(programFolder());
    QStringList names;
    for (const DocxTemplateInfo &info : list)
        names << info.name;
    // The base comes first, then the others by name without regard to case. By plain character
    // codes the capital "Я" would sort before the small "а" and reverse the last two.
    EXPECT_EQ(names, (QStringList{"base_template", "Beta", "альфа", "Ярче"}));
    EXPECT_EQ(list[0],
              (DocxTemplateInfo{test::nativePath(base()), QStringLiteral("base_template"), true, true}));
    // The fields are path, name, base flag and questions flag. The name loses its extension even
    // when that is in capitals.
    EXPECT_EQ(list[2], (DocxTemplateInfo{test::nativePath(templates + QStringLiteral("/альфа.DOCX")),
                                         QStringLiteral("альфа"), false, true}));
    EXPECT_FALSE(list[1].isBase);
    EXPECT_FALSE(list[1].hasQuestions);
}

#ifndef Q_OS_WIN
TEST_F(BaseTemplateTest, OnLinuxANameDifferingOnlyInCaseIsAnotherTemplate)
{
    const QString templates = path(QStringLiteral("templates"));
    QDir().mkpath(templates);
    // On a case-sensitive file system these are two files. The base is recognized by its exact
    // name, so the second is listed as an ordinary template.
    writeWordDocument(base(), areaXml(kResults, {}));
    writeWordDocument(templates + QStringLiteral("/Base_Template.docx"), areaXml(kResults, {}));

    const QList<DocxTemplateInfo> list = service_.loadTemplates(programFolder());
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].path, base());
    EXPECT_TRUE(list[0].isBase);
    EXPECT_FALSE(list[1].isBase) << list[1].path.toStdString();
}
#endif

TEST(DocxTemplateService, UsesTheApplicationTemplatesFolderByDefault)
{
    QTemporaryDir folder;
    // The variable applies to the whole process, so it is removed at the end; otherwise later
    // tests would be pointed at a folder already deleted.
    qputenv("APPDATA", folder.path().toUtf8());
    EXPECT_EQ(DocxTemplateService().templatesDirectory(), docxTemplatesDirectory());
    EXPECT_TRUE(docxTemplatesDirectory().startsWith(folder.path()));
    qunsetenv("APPDATA");
}

TEST(SafeTemplateFileName, MakesLowerCaseNames)
{
    // Letters become lower case, characters such as ":" and "?" are dropped, a run of white space
    // becomes one underscore, and underscores at the edges are cut. In the third case a tab and a
    // no-break space together give the single "_" of "a_b". If nothing remains, the name is
    // "template".
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("  Мой  отчет: 2024 "), QStringLiteral("мой_отчет_2024.docx")},
        {QStringLiteral("???"), QStringLiteral("template.docx")},
        {QStringLiteral("__A\t\u00a0b__"), QStringLiteral("a_b.docx")},
        {QStringLiteral("Base Template"), QStringLiteral("base_template.docx")},
        {QString(), QStringLiteral("template.docx")},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(DocxTemplateService::safeTemplateFileName(input), expected) << input.toStdString();
}

} // namespace
} // namespace nuv
