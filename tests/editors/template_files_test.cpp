// The wizard's file work on real documents: the name rules, writing a marked
// template into the folder (new, in place, renamed, refused), the sample
// report's name and content, and the private folder of the samples.

#include "editors/template_files.h"

#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "template_editor_test_support.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nuv {
namespace {

using namespace test;

// These two refusals are expected both from templateNameProblem() alone and from
// saveTemplateFile(), so a save has to apply the same name rules with the same words.
const QString kReserved = QStringLiteral("Имя base_template зарезервировано для базового шаблона.");
const QString kTaken = QStringLiteral("Шаблон с таким названием уже существует.");

// Source documents lie beside the templates folder, not in it, so a listing of folder() shows only
// what the saves left there. The fixture does not create that folder: the first save or
// writeBytes() does.
class TemplateFilesTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString folder() const { return root.filePath(QStringLiteral("templates")); }
    QString path(const QString &relative) const { return root.filePath(relative); }
    DocxTemplateService service() const { return DocxTemplateService(folder()); }

    // A report: heading, «Вопросы» text, «Результаты» text, signature.
    QString report(const QString &name = QStringLiteral("отчет.docx"))
    {
        // The block indexes used in the tests follow from this order: 0 heading, 1 questions, 2
        // results, 3 signature. Ranges include both ends, so {2, 2} is the results text alone.
        // Each call with the default name writes the same file again.
        return writeParagraphs(path(name), {QStringLiteral("Шапка"), QStringLiteral("Вопросы здесь"),
                                            QStringLiteral("Результаты здесь"), QStringLiteral("Подпись")});
    }

    // Describes a template as the one being edited, which is what tells a save in place or a
    // rename from a new template.
    DocxTemplateInfo info(const QString &file, const QString &name) const
    {
        return DocxTemplateInfo{paths::normalize(file), name, false, false};
    }
};

TEST_F(TemplateFilesTest, NameRules)
{
    // The content is no Word document: for the name rules it is enough that a file of this name
    // exists.
    writeBytes(folder() + "/занят.docx", "x");
    const std::optional<DocxTemplateInfo> own = info(folder() + "/занят.docx", QStringLiteral("занят"));
    // An empty existing stands for a new template, an empty expected for a name that is accepted.
    struct Case {
        QString name;
        std::optional<DocxTemplateInfo> existing;
        std::optional<QString> expected;
    };
    // The tail of the message; each case puts the device name before it in lower case, so "NUL" is
    // reported as «nul».
    const QString device =
        QStringLiteral("» зарезервировано в Windows для устройства. Выберите другое название.");
    // Names are compared in their file form: trimmed, in lower case, with runs of spaces or
    // underscores as one underscore. So "  Base  Template " becomes base_template, which stays
    // reserved even when a template is being edited. Device names count only as a whole, hence
    // "console" passes. 110 characters are the last accepted length. "Занят" collides with
    // занят.docx, while the template being edited may keep its own name.
    const Case cases[] = {
        {QStringLiteral("base_template"), {}, kReserved},
        {QStringLiteral("  Base  Template "), {}, kReserved},
        {QStringLiteral("BASE__template"), own, kReserved},
        {QStringLiteral("con"), {}, QStringLiteral("Имя «con") + device},
        {QStringLiteral("NUL"), {}, QStringLiteral("Имя «nul") + device},
        {QStringLiteral("Com1"), {}, QStringLiteral("Имя «com1") + device},
        {QStringLiteral("lpt9"), {}, QStringLiteral("Имя «lpt9") + device},
        {QStringLiteral("console"), {}, {}},
        {QString(110, QChar(u'ш')), {}, {}},
        {QString(111, QChar(u'ш')),
         {},
         QStringLiteral("Название шаблона слишком длинное: оставьте не больше 110 знаков.")},
        {QStringLiteral("отчёт/2024\\копия"), {}, {}},
        {QStringLiteral("Занят"), {}, kTaken},
        {QStringLiteral(" занят "), own, {}},
        {QStringLiteral("другой"), own, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(templateNameProblem(folder(), c.name, c.existing), c.expected) << c.name.toStdString();
}

TEST_F(TemplateFilesTest, SavesANewTemplate)
{
    const QString source = report();
    // The request holds the folder, the source document, the marking (name, results range,
    // optional questions range) and the template being edited, empty for a new one.
    const QString target = saveTemplateFile(
        service(), {folder(), source, {QStringLiteral("Мой отчет"), {2, 2}, DocxBlockRange{1, 1}}, {}});
    // The title turns into a file name in lower case with the space as an underscore.
    EXPECT_EQ(target, paths::normalize(folder() + "/мой_отчет.docx"));
    const DocxTemplateInspection written = service().inspect(target, true);
    EXPECT_TRUE(written.errors.isEmpty());
    // The ranges read back equal those asked for: wrapping blocks in areas does not shift their
    // indexes.
    EXPECT_EQ(written.resultsRange, (DocxBlockRange{2, 2}));
    EXPECT_EQ(written.questionsRange, (DocxBlockRange{1, 1}));
    // Nothing else is left in the folder.
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("мой_отчет.docx")});
}

TEST_F(TemplateFilesTest, EditsInPlaceAndRenames)
{
    const QString first = saveTemplateFile(
        service(), {folder(), report(), {QStringLiteral("отчет"), {2, 2}, std::nullopt}, {}});
    // With this passed along, the save does not refuse the name as taken by the very file it
    // edits.
    const DocxTemplateInfo existing = info(first, QStringLiteral("отчет"));

    // Unchanged name: the file is rewritten from itself.
    const QString same = saveTemplateFile(
        service(), {folder(), first, {QStringLiteral("отчет"), {2, 3}, DocxBlockRange{1, 0}}, existing});
    // Source and target are one file here, so the source has to be read before it is replaced.
    EXPECT_EQ(same, first);
    EXPECT_EQ(service().inspect(first, true).resultsRange, (DocxBlockRange{2, 3}));
    // {1, 0} ends before it starts: a questions area at position 1 that covers no block. It must
    // come back as such and not as a missing area.
    EXPECT_EQ(service().inspect(first, true).questionsRange, (DocxBlockRange{1, 0}));

    // A new name: the new file, the old one gone.
    const QString renamed = saveTemplateFile(
        service(), {folder(), first, {QStringLiteral("Итоговый"), {3, 3}, std::nullopt}, existing});
    // The source is the copy marked {2, 3} above, so the {3, 3} checked below also shows that the
    // old marking was replaced, not added to.
    EXPECT_EQ(QFileInfo(renamed).fileName(), QStringLiteral("итоговый.docx"));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_EQ(service().inspect(renamed, true).resultsRange, (DocxBlockRange{3, 3}));
}

TEST_F(TemplateFilesTest, RefusalsLeaveTheFolderAsItWas)
{
    const QString kept = saveTemplateFile(
        service(), {folder(), report(), {QStringLiteral("отчет"), {2, 2}, std::nullopt}, {}});
    // Compared byte for byte after the refusals, which finds even a rewrite with equal content but
    // different packing.
    const QByteArray before = readBytes(kept);
    // Turns a refused save into its message. A save that goes through gives an empty string, which
    // equals none of the expected texts.
    const auto failure = [&](const TemplateSaveRequest &request) -> QString {
        try {
            saveTemplateFile(service(), request);
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return {};
    };
    // No existing template is passed, so "Отчет" counts as a new one and collides with отчет.docx
    // whatever the case.
    EXPECT_EQ(failure({folder(), report(), {QStringLiteral("Отчет"), {2, 2}, std::nullopt}, {}}), kTaken);
    EXPECT_EQ(failure({folder(), report(), {QStringLiteral("base template"), {2, 2}, std::nullopt}, {}}),
              kReserved);

    // A nested «Результаты» area in the document comes to the top when the
    // other blocks are marked: the written copy has two areas and is not
    // usable, so it must not replace the template being edited.
    writeNestedResultsReport(path("вложенная.docx"));
    // The template being edited is passed, so its name is not refused as taken and the failure
    // comes from the check of the written copy.
    EXPECT_EQ(failure({folder(),
                       path("вложенная.docx"),
                       {QStringLiteral("отчет"), {3, 3}, std::nullopt},
                       info(kept, QStringLiteral("отчет"))}),
              QStringLiteral("Найдено несколько областей «Результаты»."));
    EXPECT_EQ(readBytes(kept), before);

    // A damaged source.
    writeBytes(path("битый.docx"), "PK\x03\x04 not really");
    // The file starts with the ZIP signature but no archive follows. The name is free, so the
    // refusal is about the content.
    EXPECT_EQ(failure({folder(), path("битый.docx"), {QStringLiteral("битый"), {0, 0}, std::nullopt}, {}}),
              QStringLiteral("DOCX поврежден, зашифрован или имеет неподдерживаемую структуру."));

    // Hidden entries are listed as well, so a staging folder left behind by a refused save would
    // show here.
    EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("отчет.docx")});

    // A file where the staging folder should be: the write fails naming the
    // template's file and the reason, in Russian, and the template stays as
    // it was.
    writeBytes(folder() + "/.staging", "x");
    EXPECT_EQ(
        failure({folder(),
                 report(),
                 {QStringLiteral("отчет"), {3, 3}, std::nullopt},
                 info(kept, QStringLiteral("отчет"))}),
        QStringLiteral("FileSystemException: %1 (часть пути не является папкой).").arg(nativePath(kept)));
    EXPECT_EQ(readBytes(kept), before);
    QFile::remove(folder() + "/.staging");

    // A file where the folder should be.
    writeBytes(path("файл"), "x");
    // The expected path is built from the folder of the request, not from folder(), which the
    // service was made with.
    EXPECT_EQ(failure({path("файл"), report(), {QStringLiteral("отчет2"), {2, 2}, std::nullopt}, {}}),
              QStringLiteral("FileSystemException: %1 (часть пути не является папкой).")
                  .arg(nativePath(path("файл/отчет2.docx"))));
}

TEST_F(TemplateFilesTest, AVanishedFolderIsMadeAgain)
{
    const QString source = report();
    QDir(folder()).removeRecursively();
    // The source lies outside the templates folder, so it can still be read, and the save has to
    // create the folder itself.
    const QString target =
        saveTemplateFile(service(), {folder(), source, {QStringLiteral("новый"), {2, 2}, std::nullopt}, {}});
    EXPECT_TRUE(service().inspect(target, true).errors.isEmpty());
}

TEST_F(TemplateFilesTest, LibreOfficeDocumentBecomesATemplate)
{
    // The build supplies the fixture folder as a string literal, which joins with the file name.
    // The document is only read; the marked copy goes to the temporary folder.
    const QString source = QStringLiteral(NUV_EDITORS_FIXTURES "/lo_report.docx");
    const DocxTemplateInspection original = service().inspect(source);
    // An ASSERT, because the checks below index into the blocks.
    ASSERT_EQ(original.blocks.size(), 10);
    EXPECT_EQ(original.blocks[3].kind, DocxBlockKind::table);
    EXPECT_EQ(original.blocks[3].rows,
              (QList<QStringList>{{"Обследуемый", "Петров П. П."}, {"Основание", "Приказ № 7"}}));
    const QString target = saveTemplateFile(
        service(), {folder(), source, {QStringLiteral("lo"), {7, 8}, DocxBlockRange{5, 5}}, {}});
    const DocxTemplateInspection written = service().inspect(target, true);
    EXPECT_TRUE(written.errors.isEmpty());
    // Marking must leave the content as it was: the same blocks in the same order, the table's
    // rows included.
    EXPECT_EQ(written.blocks, original.blocks);
    // Blocks 7 and 8 come back as one text, with a blank line between the paragraphs.
    EXPECT_EQ(written.textForRange(written.resultsRange),
              QStringLiteral("Здесь будет текст заключения\n\nВторой абзац заключения"));
}

// ---------------------------------------------------------------------------
// Sample report

TEST_F(TemplateFilesTest, SampleReportNamesKeepTheirTimeStamp)
{
    // The last three digits are not zero, so a stamp rounded to seconds would be noticed.
    const qint64 ms = 1'760'000'000'123;
    // Unlike a template's file name, the sample's keeps its capitals and inner space; only the
    // outer spaces go.
    EXPECT_EQ(sampleReportFileName(QStringLiteral(" Мой отчет "), ms),
              QStringLiteral("Мой отчет_пример_1760000000123.docx"));
    // A blank title is no error: the name is then the suffix alone.
    EXPECT_EQ(sampleReportFileName(QStringLiteral("   "), ms), QStringLiteral("_пример_1760000000123.docx"));
    // Characters that cannot stand in a file name each become an underscore.
    EXPECT_EQ(sampleReportFileName(QStringLiteral("a/b:c"), ms),
              QStringLiteral("a_b_c_пример_1760000000123.docx"));

    const QString suffix = QStringLiteral("_пример_1760000000123.docx");
    const QString longName = sampleReportFileName(QString(300, QChar(u'д')), ms);
    EXPECT_TRUE(longName.endsWith(suffix)) << longName.toStdString();
    // The limit counts the name without ".docx", hence the 5 more. The title is what gets cut,
    // never the suffix.
    EXPECT_EQ(longName.size(), kDocxFileNameLimit + 5);
    // Because the stamp survives the cut, two samples with the same long title still get different
    // names.
    EXPECT_NE(longName, sampleReportFileName(QString(300, QChar(u'д')), ms + 1));

    // The cut keeps a surrogate pair whole.
    const QString pairs = sampleReportFileName(QStringLiteral("😀").repeated(60), ms);
    EXPECT_TRUE(pairs.endsWith(suffix));
    const QString kept = pairs.chopped(suffix.size());
    EXPECT_FALSE(kept.back().isHighSurrogate());
    // The suffix without ".docx" takes 21 units: 8 for "_пример_" and 13 digits. The room left for
    // the title is odd, so a plain cut would split a pair, and one more unit goes.
    EXPECT_EQ(kept.size(), kDocxFileNameLimit - 21 - 1);
}

TEST_F(TemplateFilesTest, SampleReportHoldsTheDemonstrationWithoutRemarks)
{
    const QString preview = path("preview");
    QDir().mkpath(preview);
    const QString source = report();
    // The request holds the output folder, the source, the results and questions ranges, the
    // title, the time stamp and the presentation. The stamps 1 and 2 keep the two samples apart.
    const QString table = writeSampleReport(service(), {preview,
                                                        source,
                                                        {2, 2},
                                                        DocxBlockRange{1, 1},
                                                        QStringLiteral("отчет"),
                                                        1,
                                                        ReportPresentation::table});
    // Block 1 gives way to the three questions and block 2 to the table with an empty paragraph
    // after it; heading and signature stay around them.
    EXPECT_EQ(
        bodyLines(table),
        (QStringList{"Шапка", "Демонстрационный проверочный вопрос", "Второй проверочный вопрос",
                     "Третий проверочный вопрос", "[table]", "Тема | Содержание",
                     "Демонстрационная тема | Пример результата обработки для проверки оформления шаблона.",
                     "", "Подпись"}));
    // Without a «Вопросы» area the questions have nowhere to go.
    const QString text = writeSampleReport(
        service(),
        {preview, source, {2, 2}, std::nullopt, QStringLiteral("отчет"), 2, ReportPresentation::text});
    // In the text presentation the topic and its content are plain paragraphs, with no table and
    // no header row.
    EXPECT_EQ(bodyLines(text),
              (QStringList{"Шапка", "Вопросы здесь", "Демонстрационная тема",
                           "Пример результата обработки для проверки оформления шаблона.", "Подпись"}));
    // Two runs: two samples, one marked copy.
    EXPECT_EQ(QDir(preview).entryList(QDir::Files, QDir::Name),
              (QStringList{"marked_template.docx", "отчет_пример_1.docx", "отчет_пример_2.docx"}));
    // Both runs write the marked copy under one name, so this one is from the second run.
    EXPECT_EQ(service().inspect(preview + "/marked_template.docx", true).resultsRange,
              (DocxBlockRange{2, 2}));
}

// ---------------------------------------------------------------------------
// Private folder of the samples

#ifndef Q_OS_WIN

class PreviewFolderTest : public TemplateFilesTest {
protected:
    ScopedEnv env;
    // The user's id is part of the name, so users who share a runtime folder do not meet in one
    // subfolder.
    QString shared() const { return path("run/nuv_vudozorad-") + QString::number(::geteuid()); }
    // Both variables point into the temporary root, which keeps the tests out of the real user's
    // folders. Only "run" is created: the cache folder is left for the code to make when it falls
    // back to it.
    void SetUp() override
    {
        QDir().mkpath(path("run"));
        env.set("XDG_RUNTIME_DIR", path("run").toUtf8());
        env.set("XDG_CACHE_HOME", path("cache").toUtf8());
    }
    // Permission bits of the entry itself: lstat does not follow a link, so a link cannot pass
    // with the mode of its target. A missing entry gives -1, which equals no mode.
    static int modeOf(const QString &folder)
    {
        // The keyword is needed, since the function stat has the same name as the type.
        struct stat info {};
        return ::lstat(QFile::encodeName(folder).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    }
};

TEST_F(PreviewFolderTest, IsPrivateToTheUser)
{
    const QString folder = templatePreviewFolder();
    EXPECT_EQ(folder, shared() + "/polygraph_template_preview");
    EXPECT_EQ(modeOf(folder), 0700);
    // The parent must be closed to others as well, not just the folder inside it.
    EXPECT_EQ(modeOf(shared()), 0700);
    // The folder now exists, and the check has to accept what the first call made.
    EXPECT_EQ(templatePreviewFolder(), folder); // again: the same folder
}

TEST_F(PreviewFolderTest, PassesOverALinkPlantedInTheSharedFolder)
{
    QDir().mkpath(path("elsewhere"));
    // The link leads to a folder of the same user, so it is being a link, not the owner, that
    // rules it out.
    ASSERT_TRUE(QFile::link(path("elsewhere"), shared()));
    const QString folder = templatePreviewFolder();
    // A bad shared folder is not an error: the cache folder takes its place.
    EXPECT_EQ(folder, path("cache/nuv_vudozorad-run/polygraph_template_preview"));
    EXPECT_EQ(modeOf(folder), 0700);
    // Nothing may be created through the link on the way to the fallback.
    EXPECT_TRUE(QDir(path("elsewhere")).isEmpty());
}

TEST_F(PreviewFolderTest, RefusesALinkInPlaceOfTheFolder)
{
    QDir().mkpath(path("elsewhere"));
    // A real folder with mode 0700, so this level passes and the link one level below is what gets
    // refused.
    ASSERT_EQ(::mkdir(QFile::encodeName(shared()).constData(), 0700), 0);
    ASSERT_TRUE(QFile::link(path("elsewhere"), shared() + "/polygraph_template_preview"));
    try {
        templatePreviewFolder();
        // Reached only if the call returns. At this level there is no fallback to the cache
        // folder: the call has to throw.
        ADD_FAILURE() << "a link was taken as the folder";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Папка примеров отчета не является личной папкой пользователя."));
    }
}

TEST_F(PreviewFolderTest, RefusesAFolderOfSomeoneElse)
{
    // Only root may give a folder away, so for other users the test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    ASSERT_EQ(::mkdir(QFile::encodeName(shared()).constData(), 0700), 0);
    const QString folder = shared() + "/polygraph_template_preview";
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    // The mode stays 0700, so the owner is all that differs from a folder that would be accepted.
    // The tests run as user 0 here, and 65534 is another id.
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    EXPECT_THROW(templatePreviewFolder(), FileSystemException);
}

#endif

} // namespace
} // namespace nuv
