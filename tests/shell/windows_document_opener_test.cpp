// Opening a document on Windows through the shell, under wine in the cross
// build: a type whose program is registered opens (the program starts with
// the document), a type without one fails with the reason.

#include "shell/windows_document_opener.h"

#include "base/child_process.h"
#include "base/errors.h"
#include "shell_test_support.h"
#include "support/await_task.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;
using windows_shell::openDocumentFile;

const QString kClasses = QStringLiteral("HKEY_CLASSES_ROOT");
const QString kType = QStringLiteral(".nuvopenertest");
const QString kProgId = QStringLiteral("NuvOpenerTest.Document");

// The fake tool registered as the program of the test's own file type, for
// the test's duration; its runs go to a log.
class RegisteredType {
public:
    RegisteredType()
        : log(folder.filePath(QStringLiteral("runs.log")))
        , logEnv("FAKE_TOOL_LOG", QDir::toNativeSeparators(log))
    {
        const QString program = QDir::toNativeSeparators(QStringLiteral(NUV_FAKE_TOOL_PATH));
        QSettings classes(kClasses, QSettings::NativeFormat);
        classes.setValue(kType + QStringLiteral("/Default"), kProgId);
        classes.setValue(kProgId + QStringLiteral("/shell/open/command/Default"),
                         QStringLiteral("\"%1\" \"%2\"").arg(program, QStringLiteral("%1")));
        classes.sync();
    }
    ~RegisteredType()
    {
        QSettings classes(kClasses, QSettings::NativeFormat);
        classes.remove(kType);
        classes.remove(kProgId);
    }

    // The log's text once the program has run, within a generous bound.
    QByteArray waitForRun() const
    {
        const QDeadlineTimer deadline(30'000);
        while (!deadline.hasExpired()) {
            const QByteArray runs = test::readFile(log);
            if (!runs.isEmpty())
                return runs;
            QThread::msleep(20);
        }
        return {};
    }

    QTemporaryDir folder;
    QString log;
    test::ScopedEnv logEnv;
};

TEST(WindowsOpenDocument, ATypeWithARegisteredProgramOpens)
{
    RegisteredType type;
    const QString document = type.folder.filePath(QStringLiteral("sample report") + kType);
    test::writeFile(document, "docx");
    awaitTask(openDocumentFile(document));
    const QByteArray runs = type.waitForRun();
    EXPECT_TRUE(runs.contains("sample report" + kType.toUtf8())) << runs.toStdString();
}

// No program for the type: a failure with the reason, never "opened".
TEST(WindowsOpenDocument, ATypeWithoutAProgramFailsWithTheReason)
{
    QTemporaryDir folder;
    const QString document = QDir::toNativeSeparators(folder.filePath(QStringLiteral("пример.nuvnoprogram")));
    test::writeFile(document, "docx");
    try {
        awaitTask(openDocumentFile(document));
        ADD_FAILURE() << "no exception";
    } catch (const ProcessException &error) {
        // 1155 from Windows' shell; wine's tries to run the file itself (193).
        EXPECT_TRUE(
            error.message().startsWith(QStringLiteral("Не удалось открыть документ: в системе нет "
                                                      "программы, которая открывает такие файлы (код ")))
            << error.message().toStdString();
        EXPECT_EQ(error.arguments(), QStringList{document});
    }
}

TEST(WindowsOpenDocument, AMissingDocumentIsNotHandedToTheShell)
{
    QTemporaryDir folder;
    const QString missing = QDir::toNativeSeparators(folder.filePath(QStringLiteral("нет.docx")));
    try {
        awaitTask(openDocumentFile(missing));
        ADD_FAILURE() << "no exception";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Документ не найден."));
        EXPECT_EQ(error.path(), missing);
    }
}

} // namespace
} // namespace nuv
