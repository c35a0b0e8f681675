// What the wizard writes, opened by a real word processor: a report made by
// LibreOffice is marked as a template, and the sample reports filled from
// it in both presentations are converted to text by LibreOffice.

#include "editors/template_files.h"

#include "report/docx_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace nuv {
namespace {

// Builds three documents once for the whole suite, has LibreOffice turn them into plain text in a
// single run, and compares that text line by line with expected lists. Suite setup saves the
// marked template, fills one sample report from it per presentation and gathers all three in
// "documents"; the conversion then writes to "txt". The base name ties the steps together: "table"
// is a presentation, then documents/table.docx, then txt/table.txt. The tests only read those
// results, so their order doesn't matter.
class TemplateLibreOfficeTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
#ifdef Q_OS_WIN
        // The skip returns from this function, so folder_ stays null here; SetUp skips again
        // before a test body could use it.
        GTEST_SKIP() << "LibreOffice here is a Linux program; the Linux run has it read the documents";
#endif
        folder_ = std::make_unique<QTemporaryDir>();
        const DocxTemplateService service(path(QStringLiteral("templates")));
        const QString source = QStringLiteral(NUV_EDITORS_FIXTURES "/lo_report.docx");
        const QString saved = saveTemplateFile(
            service, {path(QStringLiteral("templates")),
                      source,
                      {QStringLiteral("Заключение"), DocxBlockRange{7, 8}, DocxBlockRange{5, 5}},
                      std::nullopt});
        // QFile::copy creates no directories; path() has already made "documents" when the copy
        // starts.
        QFile::copy(saved, path(QStringLiteral("documents/template.docx")));
        for (const auto &[presentation, name] :
             {std::pair{ReportPresentation::table, "table"}, std::pair{ReportPresentation::text, "text"}}) {
            const QString preview = path(QString::fromUtf8(name));
            // path() creates only the parent of the name it is given, so the preview folder itself
            // still has to be made.
            QDir().mkpath(preview);
            // These are the same block ranges the template was saved with: 7 to 8 gives way to the
            // sample result, 5 to 5 to the sample questions.
            const QString sample = writeSampleReport(service, {preview,
                                                               saved,
                                                               {7, 8},
                                                               DocxBlockRange{5, 5},
                                                               QStringLiteral("Заключение"),
                                                               1,
                                                               presentation});
            QFile::copy(sample, path(QStringLiteral("documents/%1.docx").arg(QString::fromUtf8(name))));
        }
        // Must come last, because convert() takes whatever .docx files lie in "documents" at that
        // moment.
        convert();
    }

    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override
    {
#ifdef Q_OS_WIN
        GTEST_SKIP() << "LibreOffice here is a Linux program; the Linux run has it read the documents";
#endif
    }

    // Needs folder_ to be set. The parent directory is created as a side effect, so callers can
    // write to the returned path at once.
    static QString path(const QString &name)
    {
        const QString file = folder_->filePath(name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        return file;
    }

    static void convert()
    {
        // Asking for "documents/x" creates "documents"; chopping the two characters "/x" leaves
        // the directory's own path.
        const QString documents = path(QStringLiteral("documents/x")).chopped(2);
        QStringList files;
        for (const QString &document : QDir(documents).entryList({QStringLiteral("*.docx")}, QDir::Files))
            files << documents + QLatin1Char('/') + document;
        test::convertWithLibreOffice(files, QStringLiteral("txt:Text (encoded):UTF8"),
                                     path(QStringLiteral("txt/x")).chopped(2), path(QStringLiteral("profile/x")));
    }

    // The text LibreOffice read: non-empty lines, white-space runs made one.
    static QStringList textOf(const QString &name)
    {
        return test::libreOfficeTextLines(path(QStringLiteral("txt/") + name + QStringLiteral(".txt")));
    }

    // Static because the suite-level functions use it without a test object; resetting it deletes
    // the directory with its contents.
    static inline std::unique_ptr<QTemporaryDir> folder_;
};

const QStringList kHead{"Заключение по результатам проверки",
                        "Дата проверки: 12.03.2024",
                        "Обследуемый",
                        "Петров П. П.",
                        "Основание",
                        "Приказ № 7",
                        "Проверочные вопросы"};

TEST_F(TemplateLibreOfficeTest, TheMarkedTemplateReadsAsTheReport)
{
    const QStringList rest{"Перечень вопросов будет здесь", "Результаты", "Здесь будет текст заключения",
                           "Второй абзац заключения", "Специалист ____________"};
    EXPECT_EQ(textOf(QStringLiteral("template")), kHead + rest);
}

TEST_F(TemplateLibreOfficeTest, SampleReportsHoldTheDemonstrationWithoutRemarks)
{
    const QStringList questions{"Демонстрационный проверочный вопрос", "Второй проверочный вопрос",
                                "Третий проверочный вопрос", "Результаты"};
    const QString result = QStringLiteral("Пример результата обработки для проверки оформления шаблона.");
    // The table presentation adds its two column headings, and each cell comes out as a line of
    // its own.
    const QStringList table{"Тема", "Содержание", "Демонстрационная тема", result, "Специалист ____________"};
    const QStringList text{"Демонстрационная тема", result, "Специалист ____________"};
    // Whole lists are compared, so an extra line, such as a remark, fails the test just as a
    // missing one does.
    EXPECT_EQ(textOf(QStringLiteral("table")), kHead + questions + table);
    EXPECT_EQ(textOf(QStringLiteral("text")), kHead + questions + text);
}

} // namespace
} // namespace nuv
