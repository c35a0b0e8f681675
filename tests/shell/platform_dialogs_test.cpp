// The platform's dialogs: Qt's own outside Windows; on Windows the
// PowerShell dialogs, with Qt's own in the place of one whose script gave no
// answer. The replacement is built and tested on every platform, with a fake
// powershell on PATH.

#include "dialog_answers.h"
#include "shell/platform_dialogs.h"
#include "shell_test_support.h"

#include "base/path_rules.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

using test::answerNextDialog;
using test::awaitTask;
using test::choose;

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

class FallbackDialogsTest : public testing::Test {
protected:
    test::FakeTools tools{{QStringLiteral("powershell")}};
    QTemporaryDir folder;
    QStringList notices;
    DialogFallbackNotice notice = [this](const QString &message) { notices << message; };
};

// "Сохранить" and "Добавить файл" did nothing when PowerShell did not run
// the script: now the operator is told why and gets Qt's own dialog.
TEST_F(FallbackDialogsTest, ADialogWhoseScriptGaveNoAnswerIsReplacedByQtsOwn)
{
    tools.setOutput(""); // as wine's stub: exit code 0, no output

    const QString model = folder.filePath(QStringLiteral("m.gguf"));
    test::writeFile(model, "GGUF");
    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выбор файла модели"));
        EXPECT_EQ(notices.size(), 1) << "told before the other dialog shows";
        choose(dialog, model);
    });
    EXPECT_EQ(awaitTask(fallback_dialogs::chooseModelFile(notice)), paths::normalize(model));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], QStringLiteral("Окно Windows для выбора файла не открылось: PowerShell не выполнил "
                                         "сценарий окна, вместо него открыто окно программы."));

    answerNextDialog([&](QFileDialog *dialog) {
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Сохранение документа"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        choose(dialog, folder.filePath(QStringLiteral("Отчет")));
    });
    EXPECT_EQ(awaitTask(fallback_dialogs::chooseDocxSavePath(folder.path(), QStringLiteral("Отчет"), notice)),
              paths::normalize(folder.filePath(QStringLiteral("Отчет.docx"))));
    ASSERT_EQ(notices.size(), 2);
    EXPECT_TRUE(notices[1].startsWith(QStringLiteral("Окно Windows для сохранения документа не открылось")));

    // A failing PowerShell, and Qt's dialog cancelled in turn: nothing chosen.
    tools.setExitCode(1);
    answerNextDialog([](QFileDialog *dialog) { dialog->reject(); });
    EXPECT_EQ(awaitTask(fallback_dialogs::chooseTranscriptFiles(std::nullopt, notice)), QStringList());
    ASSERT_EQ(notices.size(), 3);
    EXPECT_TRUE(notices[2].contains(QStringLiteral("(код завершения 1)")));
}

TEST_F(FallbackDialogsTest, AnAnsweredDialogIsNotReplaced)
{
    tools.setOutput("NUV-DIALOG:CANCEL");
    EXPECT_EQ(awaitTask(fallback_dialogs::chooseModelFile(notice)), std::nullopt);
    tools.setOutput("NUV-DIALOG:OK\r\nC:\\Модели\\m.gguf");
    EXPECT_EQ(awaitTask(fallback_dialogs::chooseModelFile(notice)), QStringLiteral("C:\\Модели\\m.gguf"));
    EXPECT_TRUE(notices.isEmpty());
    for (QWidget *widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QFileDialog *>(widget) && widget->isVisible());
}

} // namespace
} // namespace nuv
