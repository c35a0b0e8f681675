// The file step: the chosen document's line count, and documents that
// cannot be read.

#include "editors/template_file_step.h"

#include "support/qt_printers.h"
#include "template_editor_test_support.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

using namespace test;

// Each test gets its own host, whose fields script the step: a pick takes the front of
// fileDialogAnswers, and the documents lie in the host's temporary folder.
class TemplateFileStepTest : public ::testing::Test {
protected:
    FakeEditorHost host;
    QString path(const QString &name) const { return host.path(name); }
};

TEST_F(TemplateFileStepTest, ShowsTheDocumentWithItsLineCount)
{
    // Two empty arguments mean that no document was chosen before.
    TemplateFileStep step(host, std::nullopt, std::nullopt);
    EXPECT_EQ(step.headerNote(), QStringLiteral("файл не выбран"));
    EXPECT_FALSE(step.canProceed());
    // Russian has three plural forms. 11 is here because it ends in 1 yet takes the form of 5, so
    // a rule that looks only at the last digit would give "11 строка".
    const std::pair<int, const char *> cases[] = {
        {1, "1 строка"}, {2, "2 строки"}, {5, "5 строк"}, {11, "11 строк"}};
    for (const auto &[count, label] : cases) {
        QStringList texts;
        for (int i = 0; i < count; ++i)
            texts << QStringLiteral("Строка %1").arg(i);
        // The assignment replaces the queue, so each pass has exactly one answer. The file name
        // carries the count, so a label left from the previous pass cannot match.
        host.fileDialogAnswers = {writeParagraphs(path(QStringLiteral("отчет%1.docx").arg(count)), texts)};
        awaitTask(step.pick());
        const QString expected = QStringLiteral("отчет%1.docx · ").arg(count) + QString::fromUtf8(label);
        EXPECT_EQ(step.headerNote(), expected);
        EXPECT_EQ(step.documentLabel(), expected);
        EXPECT_EQ(step.currentLines(), count);
        EXPECT_TRUE(step.canProceed());
        // An ASSERT, because the next line dereferences the document.
        ASSERT_TRUE(step.document());
        EXPECT_EQ(step.document()->inspection.blocks.size(), count);
    }

    // A document shown as chosen before: its count, no file read.
    TemplateFileStep shown(host, path(QStringLiteral("старый.docx")), 3);
    // This file is not on disk, so the 3 can only come from the constructor.
    EXPECT_EQ(shown.headerNote(), QStringLiteral("старый.docx · 3 строки"));
    EXPECT_TRUE(shown.canProceed());
    // canProceed() does not promise a document: a step opened with an earlier choice can go on
    // while document() is still empty.
    EXPECT_FALSE(shown.document());
}

TEST_F(TemplateFileStepTest, ACancelledDialogOrAClosedScreenChangeNothing)
{
    const QString good = writeParagraphs(path(QStringLiteral("хороший.docx")), {QStringLiteral("a")});
    // The step starts with a choice, so that a lost one would show below.
    TemplateFileStep step(host, good, 1);
    // An empty answer is what a cancelled dialog gives.
    host.fileDialogAnswers = {std::nullopt};
    awaitTask(step.pick());
    EXPECT_EQ(step.currentPath(), good);
    // The screen is gone by the time the dialog answers, so the answer must be dropped.
    host.screen = false;
    // The file does not exist. Had the step tried to read it, errorText() would be set and the
    // path cleared, as DocumentsThatCannotBeRead shows.
    host.fileDialogAnswers = {path(QStringLiteral("нет.docx"))};
    awaitTask(step.pick());
    EXPECT_EQ(step.currentPath(), good);
    EXPECT_EQ(step.errorText(), std::nullopt);
}

// Word packages that are not what they claim.
TEST_F(TemplateFileStepTest, DocumentsThatCannotBeRead)
{
    // One message for several causes: plain text, an empty file, a compound file, an empty or
    // non-UTF-8 main part and one that is too big.
    const QString damaged =
        QStringLiteral("DOCX поврежден, зашифрован или имеет неподдерживаемую структуру.");
    // Given both for another extension, though the file exists, and for a .docx path with no file.
    const QString notDocx = QStringLiteral("Выберите существующий файл DOCX.");
    // Covers XML that does not parse and also well-formed XML without a w:body.
    const QString badXml = QStringLiteral("Некорректный XML основного документа.");
    // Gives the archive a valid entry, so that only the missing main document can be the reason
    // for the refusal.
    const QByteArray rels = "<?xml version=\"1.0\"?><Relationships/>";

    writeBytes(path("текст.docx"), "Это обычный текст, а не документ Word.");
    writeBytes(path("отчет.txt"), "текст");
    writeBytes(path("пустой.docx"), "");
    // A password-protected Word document is an OLE compound file holding the
    // encrypted package, not a ZIP archive.
    writeBytes(path("пароль.docx"), QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(4096, '\0'));
    writeZip(path("без_документа.docx"), {{"_rels/.rels", rels}});
    writeZip(path("без_тела.docx"),
             {{"word/document.xml", QByteArray("<w:document xmlns:w=\"") + kWordNamespace + "\"/>"}});
    // This document and the next two are well formed but hold no block: an empty body, section
    // properties alone, and an area with nothing in it.
    writeWordDocument(path("пустое_тело.docx"), {});
    writeWordDocument(path("только_раздел.docx"), QStringLiteral("<w:sectPr/>"));
    writeWordDocument(path("пустая_область.docx"), areaXml(QStringLiteral("polygraph.results"), {}));
    writeZip(path("пустой_документ.docx"), {{"word/document.xml", {}}});
    // The paragraph is still open when the body closes, so the parser meets a mismatched tag.
    writeZip(path("сломанный_xml.docx"),
             {{"word/document.xml", QByteArray("<w:document xmlns:w=\"") + kWordNamespace
                                        + "\"><w:body><w:p></w:body></w:document>"}});
    // The bytes FF and FE cannot occur in UTF-8.
    writeZip(path("не_utf8.docx"), {{"word/document.xml", QByteArray("<w:document>\xff\xfe</w:document>")}});
    // A main document that unpacks to more than a real report ever takes
    // (a few kilobytes on disk, built to exhaust memory).
    writeZip(
        path("огромный.docx"),
        {{"word/document.xml", QByteArray("<w:document xmlns:w=\"") + kWordNamespace + "\"><w:body>"
                                   + QByteArray("<w:p/>").repeated(3'000'000) + "</w:body></w:document>"}});

    // "нет_такого.docx" is deliberately not written above. In "огромный.docx" 3,000,000 copies of
    // the six-byte empty paragraph unpack to about 18 MB.
    const std::pair<const char *, QString> cases[] = {
        {"текст.docx", damaged},
        {"отчет.txt", notDocx},
        {"нет_такого.docx", notDocx},
        {"пустой.docx", damaged},
        {"пароль.docx", damaged},
        {"без_документа.docx", QStringLiteral("В документе отсутствует word/document.xml.")},
        {"без_тела.docx", badXml},
        {"пустое_тело.docx", QStringLiteral("В документе нет строк для разметки.")},
        {"только_раздел.docx", QStringLiteral("В документе нет строк для разметки.")},
        {"пустая_область.docx", QStringLiteral("В документе нет строк для разметки.")},
        {"пустой_документ.docx", damaged},
        {"сломанный_xml.docx", badXml},
        {"не_utf8.docx", damaged},
        {"огромный.docx", damaged},
    };
    const QString good = writeParagraphs(path(QStringLiteral("хороший.docx")), {QStringLiteral("a")});
    for (const auto &[file, message] : cases) {
        SCOPED_TRACE(file);
        TemplateFileStep step(host, std::nullopt, std::nullopt);
        // Two answers for two picks: the readable document first, then the bad one.
        host.fileDialogAnswers = {good, path(QString::fromUtf8(file))};
        awaitTask(step.pick());
        // Without a good choice in place the checks below would hold even if the step kept its old
        // state.
        ASSERT_TRUE(step.canProceed());
        // An unreadable document drops the good one chosen before.
        awaitTask(step.pick());
        EXPECT_EQ(step.errorText(), message);
        EXPECT_EQ(step.currentPath(), std::nullopt);
        EXPECT_EQ(step.currentLines(), std::nullopt);
        EXPECT_FALSE(step.canProceed());
        // A failed read must end the reading state too, or the step would look busy for good.
        EXPECT_FALSE(step.reading());
        EXPECT_EQ(step.headerNote(), QStringLiteral("файл не выбран"));
    }
}

TEST_F(TemplateFileStepTest, BrokenAreasStillPass)
{
    // Areas that are not usable (one without content, two «Результаты»)
    // are the editor's concern; the step only counts the lines.
    writeWordDocument(
        path("области.docx"),
        paragraphXml(QStringLiteral("Шапка"))
            + QStringLiteral("<w:sdt><w:sdtPr><w:tag w:val=\"polygraph.results\"/></w:sdtPr></w:sdt>")
            + areaXml(QStringLiteral("polygraph.results"), paragraphXml(QStringLiteral("a")))
            + areaXml(QStringLiteral("polygraph.results"), paragraphXml(QStringLiteral("b"))));
    // Three areas carry the same tag here, and none of that may reach errorText().
    TemplateFileStep step(host, std::nullopt, std::nullopt);
    host.fileDialogAnswers = {path(QStringLiteral("области.docx"))};
    awaitTask(step.pick());
    EXPECT_EQ(step.errorText(), std::nullopt);
    // The heading, "a" and "b" make 3; the area without content adds no line.
    EXPECT_EQ(step.headerNote(), QStringLiteral("области.docx · 3 строки"));
}

TEST_F(TemplateFileStepTest, ReadingShowsAndBlocksTheNextStep)
{
    const QString good = writeParagraphs(path(QStringLiteral("хороший.docx")), {QStringLiteral("a")});
    TemplateFileStep step(host, std::nullopt, std::nullopt);
    host.fileDialogAnswers = {good};
    // Records the state as a listener sees it at each changed signal, not just at the end.
    QList<bool> readingSeen;
    QObject::connect(&step, &TemplateFileStep::changed, [&] { readingSeen << step.reading(); });
    // Must stand before pick(), so that the read queues behind the blocked thread and the pending
    // state can be looked at.
    PoolBlocker pool;
    // The task runs at once up to its first real wait. The host's dialog answers without
    // suspending, so that wait is the read in the pool.
    auto pick = step.pick();
    EXPECT_TRUE(step.reading());
    EXPECT_FALSE(step.canProceed());
    // Must come before the await, which would otherwise wait for a read that cannot start.
    pool.release();
    awaitTask(std::move(pick));
    // Exactly two signals: one when the read starts and one when it ends, each sent after the
    // state has changed.
    EXPECT_EQ(readingSeen, (QList<bool>{true, false}));
}

} // namespace
} // namespace nuv
