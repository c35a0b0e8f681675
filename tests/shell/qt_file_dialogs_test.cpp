#include "base/child_process.h"
#ifndef Q_OS_WIN
#include "shell/platform_dialogs.h"
#endif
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

// Waits on the event loop for the next dialog of this kind to show and hands
// it to `answer`, which checks it and accepts or rejects it.
template <typename Dialog> void answerNext(std::function<void(Dialog *)> answer)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<Dialog *>(widget);
            if (dialog != nullptr && dialog->isVisible()) {
                poll->deleteLater();
                poll->stop();
                answer(dialog);
                return;
            }
        }
    });
    poll->start();
}

void answerNextDialog(std::function<void(QFileDialog *)> answer)
{
    answerNext<QFileDialog>(std::move(answer));
}

void choose(QFileDialog *dialog, const QString &path)
{
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept(); // public in QDialog
}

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

    answerNextDialog(
        [this](QFileDialog *dialog) { choose(dialog, folder.filePath(QStringLiteral("B.DOCX"))); });
    EXPECT_EQ(awaitTask(chooseDocxSavePath(folder.path(), QStringLiteral("B"))),
              test::nativePath(folder.filePath(QStringLiteral("B.DOCX"))));
}

TEST_F(QtDialogsTest, SaveDialogAsksBeforeReplacingTheDocumentTheExtensionLeadsTo)
{
    file(QStringLiteral("Отчёт.docx"));
    QString question;
    answerNextDialog([&](QFileDialog *dialog) {
        answerNext<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        choose(dialog, folder.filePath(QStringLiteral("Отчёт")));
        EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open after No";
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
        choose(dialog, QStringLiteral("\"б.nuv\" \"а.nuv\""));
    });
    // The dialog gives the typed names in the typed order, or in its own
    // sorted order when its folder listing is re-sorted after the choice; that
    // race is inside the dialog, so only the chosen set is compared.
    QStringList chosen = awaitTask(chooseTranscriptFiles(folder.path()));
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

// Windows uses the PowerShell dialogs (powershell_dialogs_test.cpp); Qt's own
// are built and tested there too.
#ifndef Q_OS_WIN
TEST(PlatformDialogs, AreQtsOwnOutsideWindows)
{
    answerNextDialog([](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выбор файла модели"));
        dialog->reject();
    });
    EXPECT_EQ(awaitTask(nuv::chooseModelFile()), std::nullopt);
}
#endif

TEST(QtDocumentsFolder, IsTheUsersDocumentsFolder)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows takes the Documents folder from the user's shell folders, not from HOME";
#endif
    QTemporaryDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    test::ScopedEnv configEnv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")));
    EXPECT_EQ(awaitTask(getDocumentsDirectory()), home.filePath(QStringLiteral("Documents")));
}

} // namespace

// Stands in for the desktop's opener.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls += url; }
};

namespace {

TEST(QtOpenDocument, HandsTheFileToTheDesktop)
{
    QTemporaryDir folder;
    const QString document = folder.filePath(QStringLiteral("Дело [1] #2.docx"));
    test::writeFile(document, "docx");
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

    awaitTask(openDocumentFile(folder.path() + QStringLiteral("//./Дело [1] #2.docx")));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls.first().toLocalFile(), document);

    try {
        awaitTask(openDocumentFile(folder.filePath(QStringLiteral("нет.docx"))));
        FAIL() << "no exception";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Документ не найден."));
        EXPECT_EQ(error.path(), test::nativePath(folder.filePath(QStringLiteral("нет.docx"))));
    }
    EXPECT_EQ(recorder.urls.size(), 1);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace
} // namespace nuv

#include "qt_file_dialogs_test.moc"
