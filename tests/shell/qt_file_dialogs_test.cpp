/*
 * Answers real Qt file dialogs from code and, off Windows, opens documents through a fake
 * xdg-open. A dialog test registers its answer first and then awaits the call; the callback runs
 * while the dialog is open, checks its settings and accepts or rejects it, which lets the call
 * finish. The document tests put a small shell script on PATH that records its arguments and ends
 * with a chosen status, then check the success or the exception that comes of it.
 */
#include "base/child_process.h"
#include "dialog_answers.h"
#include "shell/qt_file_dialogs.h"
#include "shell_test_support.h"

#include "base/errors.h"
#include "support/await_task.h"
#include "support/native_path.h"
#include "support/qt_printers.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

using namespace qt_dialogs;
using test::awaitTask;

using test::answerNext;
using test::answerNextDialog;
using test::choose;

class QtDialogsTest : public testing::Test {
protected:
    QTemporaryDir folder;

    QString file(const QString &name)
    {
        const QString path = folder.filePath(name);
        test::writeFile(path, "x");
        return path;
    }
};

TEST_F(QtDialogsTest, SaveDialogOffersTheFolderAndAddsTheExtension)
{
    // Set before the call, because awaitTask returns only after the dialog has closed.
    answerNextDialog([this](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Сохранение документа"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Документ Word (*.docx)")});
        EXPECT_EQ(dialog->directory().absolutePath(), folder.path());
        EXPECT_EQ(dialog->parentWidget(), nullptr);
        choose(dialog, folder.filePath(QStringLiteral("Отчёт")));
    });
    EXPECT_EQ(awaitTask(chooseDocxSavePath(folder.path(), QStringLiteral("Отчёт"))),
              test::nativePath(folder.filePath(QStringLiteral("Отчёт.docx"))));

    // An extension in capitals counts as present: no second .docx is added.
    answerNextDialog(
        [this](QFileDialog *dialog) { choose(dialog, folder.filePath(QStringLiteral("B.DOCX"))); });
    EXPECT_EQ(awaitTask(chooseDocxSavePath(folder.path(), QStringLiteral("B"))),
              test::nativePath(folder.filePath(QStringLiteral("B.DOCX"))));
}

TEST_F(QtDialogsTest, SaveDialogAsksBeforeReplacingTheDocumentTheExtensionLeadsTo)
{
    // The typed name Отчёт does not exist; only Отчёт.docx does. A question therefore shows that
    // the extension is added before the check for an existing file.
    file(QStringLiteral("Отчёт.docx"));
    QString question;
    answerNextDialog([&](QFileDialog *dialog) {
        // Registered inside the first answer and ahead of choose, since accepting the name is what
        // brings up the question.
        answerNext<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        choose(dialog, folder.filePath(QStringLiteral("Отчёт")));
        EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open after No";
        // After No the dialog waits for another name; the call ends only when it is rejected.
        dialog->reject();
    });
    EXPECT_EQ(awaitTask(chooseDocxSavePath(folder.path(), QStringLiteral("Отчёт"))), std::nullopt);
    EXPECT_TRUE(question.contains(QStringLiteral("Отчёт.docx"))) << question.toStdString();
}

TEST_F(QtDialogsTest, SaveDialogIgnoresAMissingFolderAndCancelGivesNothing)
{
    const QString missing = folder.filePath(QStringLiteral("нет"));
    answerNextDialog([missing](QFileDialog *dialog) {
        EXPECT_NE(dialog->directory().absolutePath(), missing);
        dialog->reject();
    });
    EXPECT_EQ(awaitTask(chooseDocxSavePath(missing, QStringLiteral("x"))), std::nullopt);
}

TEST_F(QtDialogsTest, TranscriptFilesFromTheDialog)
{
    const QString first = file(QStringLiteral("б.nuv"));
    const QString second = file(QStringLiteral("а.nuv"));
    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выбор файлов стенограмм"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Стенограммы NUV (*.nuv)")});
        EXPECT_EQ(dialog->directory().absolutePath(), folder.path());
        // Several names in quotes are the dialog's own notation for a multiple choice, read
        // against its current folder.
        choose(dialog, QStringLiteral("\"б.nuv\" \"а.nuv\""));
    });
    // The dialog gives the typed names in the typed order, or in its own
    // sorted order when its folder listing is re-sorted after the choice; that
    // race is inside the dialog, so only the chosen set is compared.
    QStringList chosen = awaitTask(chooseTranscriptFiles(folder.path()));
    // Sorting puts а.nuv before б.nuv, hence second before first below. The paths are compared in
    // Qt's form, without nativePath, unlike the single choices.
    chosen.sort();
    EXPECT_EQ(chosen, (QStringList{second, first}));

    answerNextDialog([](QFileDialog *dialog) { dialog->reject(); });
    EXPECT_EQ(awaitTask(chooseTranscriptFiles(std::nullopt)), QStringList());
}

TEST_F(QtDialogsTest, OpenFileDialogs)
{
    const QString model = file(QStringLiteral("m.gguf"));
    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выбор файла модели"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Модели GGUF (*.gguf)")});
        choose(dialog, model);
    });
    EXPECT_EQ(awaitTask(chooseModelFile()), test::nativePath(model));

    const QString docx = file(QStringLiteral("шаблон.docx"));
    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выбор шаблона Word"));
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Документы Word (*.docx)")});
        choose(dialog, docx);
    });
    EXPECT_EQ(awaitTask(chooseDocxTemplateFile()), test::nativePath(docx));
}

TEST_F(QtDialogsTest, FolderDialogsPresetTheFolder)
{
    const QString results = folder.filePath(QStringLiteral("Результаты"));
    // The folder must exist before the call for the dialog to open in it.
    QDir().mkpath(results);
    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выберите папку результатов"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_EQ(dialog->directory().absolutePath(), results);
        choose(dialog, results);
    });
    EXPECT_EQ(awaitTask(chooseResultsDirectory(results)), test::nativePath(results));

    answerNextDialog([](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выберите папку загрузки стенограмм"));
        dialog->reject();
    });
    EXPECT_EQ(awaitTask(chooseTranscriptSourceDirectory(results)), std::nullopt);
}

TEST(QtDocumentsFolder, IsTheUsersDocumentsFolder)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows takes the Documents folder from the user's shell folders, not from HOME";
#endif
    // Qt reads the place of Documents from user-dirs.dirs in the configuration folder and falls
    // back to Documents under HOME. Both variables point into a new empty folder so that the
    // user's own settings play no part; the result is a path that need not exist.
    QTemporaryDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    test::ScopedEnv configEnv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")));
    EXPECT_EQ(awaitTask(getDocumentsDirectory()), home.filePath(QStringLiteral("Documents")));
}

#ifndef Q_OS_WIN
// A stand-in for xdg-open on PATH: writes its arguments to a file, then
// waits while the "hold" file exists (a program it runs in its own
// foreground) and ends with the given status.
class FakeOpener {
public:
    explicit FakeOpener(int exitCode)
    {
        const QString script = folder.filePath(QStringLiteral("xdg-open"));
        // The first arg call fills %1 and %2 together and the second fills %3; the %s of printf
        // stays, as QString::arg replaces only a % followed by a digit. The arguments are written
        // before the wait, so a test can read them while the script still runs.
        test::writeFile(script, QStringLiteral("#!/bin/sh\n"
                                               "printf '%s\\n' \"$@\" > '%1'\n"
                                               "while [ -e '%2' ]; do sleep 0.02; done\n"
                                               "exit %3\n")
                                    .arg(record(), hold())
                                    .arg(exitCode)
                                    .toUtf8());
        // A program found through PATH must be executable, and a newly written file is not.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The fake comes first and hides a real xdg-open; the system folders stay because the
        // script calls sleep.
        path.set("PATH", (folder.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    }
    QString record() const { return folder.filePath(QStringLiteral("arguments")); }
    QString hold() const { return folder.filePath(QStringLiteral("hold")); }
    QStringList arguments() const
    {
        // One line is one argument. Without the record file the list is empty, which the last test
        // takes as the sign that the opener was not started.
        QFile file(record());
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                   : QStringList();
    }

    // Members are destroyed in reverse order, so path ends before the folder it points to is
    // deleted; keep folder first.
    QTemporaryDir folder;
    test::ScopedEnv path;
};

class QtOpenDocument : public testing::Test {
protected:
    void SetUp() override { test::writeFile(document, "docx"); }
    QTemporaryDir files;
    // Built from files, so it has to be declared after it. The space, the brackets and the # have
    // a meaning in a shell, a file pattern or a URL, and the opener must still get the name intact
    // as one argument.
    const QString document = files.filePath(QStringLiteral("Дело [1] #2.docx"));
};

TEST_F(QtOpenDocument, OpensWithXdgOpenAndLearnsItsOutcome)
{
    FakeOpener opener(0);
    // The path is cleaned before it is passed on: //./ becomes a single slash, which gives
    // document exactly.
    awaitTask(openDocumentFile(files.path() + QStringLiteral("//./Дело [1] #2.docx")));
    EXPECT_EQ(opener.arguments(), QStringList{document});
}

// xdg-open's failures, "no method available" (3) among them, are failures:
// the caller is never told the document opened.
TEST_F(QtOpenDocument, AFailedOpenerIsAFailureWithItsReason)
{
    // Codes 3, 4 and 2 each have their own wording; 7 stands for a code without one, where the
    // message gives just the number.
    const std::pair<int, const char *> cases[] = {
        {3, "Не удалось открыть документ: в системе нет программы, которая открывает такие файлы (xdg-open, "
            "код 3)."},
        {4,
         "Не удалось открыть документ: программа для таких файлов не смогла его открыть (xdg-open, код 4)."},
        {2, "Не удалось открыть документ: программа xdg-open не нашла файл (код 2)."},
        {7, "Не удалось открыть документ: программа xdg-open завершилась с кодом 7."},
    };
    for (const auto &[code, message] : cases) {
        SCOPED_TRACE(code);
        FakeOpener opener(code);
        try {
            awaitTask(openDocumentFile(document));
            ADD_FAILURE() << "no exception";
        } catch (const ProcessException &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(message));
            EXPECT_EQ(error.program(), QStringLiteral("xdg-open"));
            EXPECT_EQ(error.arguments(), QStringList{document});
        }
    }
}

// In a session without a desktop's own opener xdg-open runs the program
// itself and ends only with it: still running after the wait, it opened.
TEST_F(QtOpenDocument, AnOpenerStillRunningAfterTheWaitHasOpenedTheDocument)
{
    // Status 5 would be a failure if it were waited for, so success here shows that the call ended
    // with the 100 ms wait. The hold file must exist before the call, or the script would end at
    // once.
    FakeOpener opener(5);
    test::writeFile(opener.hold(), "");
    awaitTask(openDocumentFile(document, std::chrono::milliseconds(100)));
    EXPECT_EQ(opener.arguments(), QStringList{document});
    // The opener goes on (it holds the program); it ends in its own time.
    QFile::remove(opener.hold());
}

TEST_F(QtOpenDocument, NoOpenerOrNoDocumentFailsWithoutOpening)
{
    QTemporaryDir empty;
    {
        test::ScopedEnv path("PATH", empty.path());
        try {
            awaitTask(openDocumentFile(document));
            ADD_FAILURE() << "no exception";
        } catch (const ProcessException &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Не удалось открыть документ: в системе нет программы "
                                                      "xdg-open, которая открывает документы."));
        }
    }
    // This opener would succeed, so the failure comes from the missing document alone, and the
    // empty record below shows that the file is checked before anything is started.
    FakeOpener opener(0);
    try {
        awaitTask(openDocumentFile(files.filePath(QStringLiteral("нет.docx"))));
        ADD_FAILURE() << "no exception";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Документ не найден."));
        EXPECT_EQ(error.path(), test::nativePath(files.filePath(QStringLiteral("нет.docx"))));
    }
    EXPECT_TRUE(opener.arguments().isEmpty());
}
#endif

} // namespace
} // namespace nuv
