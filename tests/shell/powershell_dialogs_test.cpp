/*
 * Checks the PowerShell dialogs in two layers: the exact text of the scripts, and what the calls
 * make of PowerShell's output and exit code. The script tests spell out the expected text by hand.
 * The run tests put a fake powershell on PATH, set its output, await a call, then read back the
 * arguments it was started with and compare them with dialogScript, so they need not repeat the
 * text. Output and exit code stay set between the calls of one test, and its log of runs covers
 * them all.
 */
#include "base/child_process.h"
#include "shell/powershell_dialogs.h"
#include "shell_test_support.h"

#include "base/errors.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

using namespace powershell;
using test::awaitTask;

TEST(EscapeSingleQuoted, DoublesEveryKindOfSingleQuote)
{
    EXPECT_EQ(escapeSingleQuoted(QStringLiteral("plain text")), QStringLiteral("plain text"));
    EXPECT_EQ(escapeSingleQuoted(QStringLiteral("O'Brien")), QStringLiteral("O''Brien"));
    // PowerShell also takes U+2018, U+2019, U+201A and U+201B as single quotes, so one left
    // undoubled would end the literal early. Each is doubled with itself, not with an ASCII quote;
    // double quotes mean nothing inside a single-quoted literal and stay.
    EXPECT_EQ(escapeSingleQuoted(QStringLiteral("\u2018a\u2019 \u201Ab\u201B \"c\"")),
              QStringLiteral("\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B \"c\""));
}

// The end of every dialog script: the answer with its marker, so an empty
// output never passes for a cancelled dialog.
QString answerLines(const char *outputLine)
{
    // The encoding is set before the first write, so marker and Cyrillic paths both come out as
    // UTF-8, and $false keeps a byte order mark away from the marker. OK ends its line, which puts
    // the answer on lines of its own; nothing follows CANCEL, so it needs no line end.
    return QStringLiteral("$answer = $dialog.ShowDialog()\n"
                          "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                          "$OutputEncoding = [Console]::OutputEncoding\n"
                          "if ($answer -eq [System.Windows.Forms.DialogResult]::OK) {\n"
                          "  [Console]::WriteLine('NUV-DIALOG:OK')\n")
           + QString::fromUtf8(outputLine)
           + QStringLiteral("\n} else {\n"
                            "  [Console]::Write('NUV-DIALOG:CANCEL')\n"
                            "}\n");
}

const QString kShowAndWriteFileName = answerLines("  [Console]::Write($dialog.FileName)");

TEST(DialogScript, SaveDocument)
{
    // The folder's quote is doubled in all three places where the path is written, and so are the
    // typographic quotes of the file name. -LiteralPath matters for folders with brackets in their
    // names, which Test-Path would otherwise read as a pattern.
    EXPECT_EQ(
        dialogScript(Dialog::SaveDocument, QStringLiteral("C:\\Дела\\O'Neil"), QStringLiteral("Отчёт ’1’")),
        QStringLiteral("Add-Type -AssemblyName System.Windows.Forms\n"
                       "$dialog = New-Object System.Windows.Forms.SaveFileDialog\n"
                       "$dialog.Title = 'Сохранение документа'\n"
                       "$dialog.Filter = 'Документ Word (*.docx)|*.docx'\n"
                       "$dialog.DefaultExt = 'docx'\n"
                       "$dialog.AddExtension = $true\n"
                       "$dialog.OverwritePrompt = $true\n"
                       "$dialog.FileName = 'Отчёт ’’1’’'\n"
                       "if ('C:\\Дела\\O''Neil' -ne '' -and (Test-Path -LiteralPath 'C:\\Дела\\O''Neil')) {\n"
                       "  $dialog.InitialDirectory = 'C:\\Дела\\O''Neil'\n"
                       "}\n")
            + kShowAndWriteFileName);
}

TEST(DialogScript, OpenDialogs)
{
    EXPECT_EQ(dialogScript(Dialog::TemplateFile, std::nullopt),
              QStringLiteral("Add-Type -AssemblyName System.Windows.Forms\n"
                             "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
                             "$dialog.Title = 'Выбор шаблона Word'\n"
                             "$dialog.Filter = 'Документы Word (*.docx)|*.docx'\n"
                             "$dialog.Multiselect = $false\n")
                  + kShowAndWriteFileName);
    EXPECT_EQ(dialogScript(Dialog::ModelFile, std::nullopt),
              QStringLiteral("Add-Type -AssemblyName System.Windows.Forms\n"
                             "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
                             "$dialog.Title = 'Выбор файла модели'\n"
                             "$dialog.Filter = 'Модели GGUF (*.gguf)|*.gguf'\n"
                             "$dialog.Multiselect = $false\n")
                  + kShowAndWriteFileName);
    EXPECT_EQ(dialogScript(Dialog::TranscriptFiles, QStringLiteral("D:\\In")),
              QStringLiteral(
                  "Add-Type -AssemblyName System.Windows.Forms\n"
                  "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
                  "$dialog.Title = 'Выбор файлов стенограмм'\n"
                  "$dialog.Filter = 'Стенограммы NUV (*.nuv)|*.nuv'\n"
                  "$dialog.Multiselect = $true\n"
                  "if ('D:\\In' -ne '' -and (Test-Path -LiteralPath 'D:\\In')) { $dialog.InitialDirectory "
                  "= 'D:\\In' }\n")
                  + answerLines("  $dialog.FileNames | ForEach-Object { [Console]::WriteLine($_) }"));
}

TEST(DialogScript, FolderDialogs)
{
    const QString tail = answerLines("  [Console]::Write($dialog.SelectedPath)");
    // There is no Test-Path here: a folder that does not exist is still offered as SelectedPath,
    // and only the empty string is held back.
    EXPECT_EQ(dialogScript(Dialog::ResultsFolder, QStringLiteral("E:\\Нет такой")),
              QStringLiteral("Add-Type -AssemblyName System.Windows.Forms\n"
                             "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
                             "$dialog.Description = 'Выберите папку результатов'\n"
                             "$dialog.ShowNewFolderButton = $true\n"
                             "if ('E:\\Нет такой' -ne '') { $dialog.SelectedPath = 'E:\\Нет такой' }\n")
                  + tail);
    // A null folder becomes the empty literal, so the condition compares '' with '' and
    // SelectedPath is not set.
    EXPECT_EQ(dialogScript(Dialog::TranscriptSourceFolder, std::nullopt),
              QStringLiteral("Add-Type -AssemblyName System.Windows.Forms\n"
                             "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
                             "$dialog.Description = 'Выберите папку загрузки стенограмм'\n"
                             "$dialog.ShowNewFolderButton = $true\n"
                             "if ('' -ne '') { $dialog.SelectedPath = '' }\n")
                  + tail);
}

TEST(OtherScripts, DocumentsFolder)
{
    EXPECT_EQ(documentsFolderScript(),
              QStringLiteral("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                             "[Console]::Write([Environment]::GetFolderPath('MyDocuments'))\n"));
}

// The functions with a fake powershell on PATH.
class PowerShellRunTest : public testing::Test {
protected:
    test::FakeTools tools{{QStringLiteral("powershell")}};

    QStringList onlyArguments() const
    {
        // EXPECT, since ASSERT needs a function returning void; the check for an empty list then
        // keeps first() off an empty log. The log covers the whole test, so this must be called
        // before a second run is started.
        const auto runs = tools.runs();
        EXPECT_EQ(runs.size(), 1);
        return runs.isEmpty() ? QStringList() : runs.first().arguments;
    }
};

TEST_F(PowerShellRunTest, SaveDialogAddsTheExtensionAndNormalises)
{
    QTemporaryDir folder;
    // Traced: the marker line goes, the spaces and the line end are trimmed, C:/Дела//Отчёт
    // becomes C:\Дела\Отчёт, and .docx is added because the name lacks it.
    tools.setOutput("NUV-DIALOG:OK\r\n  C:/Дела//Отчёт\r\n");
    EXPECT_EQ(awaitTask(chooseDocxSavePath(folder.path(), QStringLiteral("Отчёт"))),
              QStringLiteral("C:\\Дела\\Отчёт.docx"));
    EXPECT_EQ(onlyArguments(), dialogArguments(dialogScript(Dialog::SaveDocument, folder.path(), "Отчёт")));
    // Windows Forms dialogs need a single-threaded apartment, hence -STA; the Documents folder
    // script shows no window and runs without it.
    EXPECT_EQ(onlyArguments().mid(0, 3), (QStringList{"-NoProfile", "-STA", "-Command"}));
}

TEST_F(PowerShellRunTest, SaveDialogKeepsAnUpperCaseExtension)
{
    // The extension is compared without regard to case, otherwise this would come back as
    // C:\A.DOCX.docx.
    tools.setOutput("NUV-DIALOG:OK\r\nC:\\A.DOCX");
    EXPECT_EQ(awaitTask(chooseDocxSavePath(std::nullopt, QStringLiteral("A"))), QStringLiteral("C:\\A.DOCX"));
}

TEST_F(PowerShellRunTest, SaveDialogDropsAMissingInitialFolder)
{
    // The folder is checked before the script is built: the script sent equals the one for no
    // folder at all, so the missing path does not appear in it.
    tools.setOutput("NUV-DIALOG:OK\r\nC:\\x.docx");
    awaitTask(chooseDocxSavePath(QStringLiteral("/no/such/folder"), QStringLiteral("x")));
    EXPECT_EQ(onlyArguments().last(), dialogScript(Dialog::SaveDocument, std::nullopt, QStringLiteral("x")));
}

TEST_F(PowerShellRunTest, ACancelledDialogGivesNothing)
{
    tools.setOutput("NUV-DIALOG:CANCEL");
    EXPECT_EQ(awaitTask(chooseDocxTemplateFile()), std::nullopt);
    EXPECT_EQ(awaitTask(chooseDocxSavePath(std::nullopt, QStringLiteral("x"))), std::nullopt);
    EXPECT_EQ(awaitTask(chooseTranscriptFiles(std::nullopt)), QStringList());
    EXPECT_EQ(awaitTask(chooseResultsDirectory(std::nullopt)), std::nullopt);
    // The marker proves the script ran, so a blank answer after it counts as no choice and not as
    // a failure.
    tools.setOutput("NUV-DIALOG:OK\r\n \r\n");
    EXPECT_EQ(awaitTask(chooseModelFile()), std::nullopt) << "confirmed without a choice";
}

// A PowerShell that does not run the script (wine's stub exits 0 and says
// nothing; a policy can block scripts the same way) is no cancelled dialog:
// without the marker the call fails and says so.
TEST_F(PowerShellRunTest, AnAnswerWithoutTheMarkerIsAFailure)
{
    struct Case {
        const char *name;
        QByteArray output;
        int exitCode;
        QString message;
    };
    const QString noScript = QStringLiteral("PowerShell не выполнил сценарий окна");
    // The third case has a good marker and a path, yet exit code 1 makes it a failure. Its message
    // names the code, while the two cases that exit with 0 leave it out.
    const Case cases[] = {
        {"silent", "", 0, QStringLiteral("Окно Windows для выбора файла не открылось: ") + noScript + u'.'},
        {"no marker", "C:\\model.gguf", 0,
         QStringLiteral("Окно Windows для выбора файла не открылось: ") + noScript + u'.'},
        {"failed", "NUV-DIALOG:OK\r\nC:\\model.gguf", 1,
         QStringLiteral("Окно Windows для выбора файла не открылось: ") + noScript
             + QStringLiteral(" (код завершения 1).")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tools.setOutput(c.output);
        tools.setExitCode(c.exitCode);
        try {
            awaitTask(chooseModelFile());
            ADD_FAILURE() << "no failure";
        } catch (const DialogScriptException &failure) {
            EXPECT_EQ(failure.message(), c.message);
        }
    }
    // The last case left exit code 1 set, which would add the code to the messages expected below.
    tools.setOutput("");
    tools.setExitCode(0);
    // Takes a Task without a result so that calls with different results fit one helper; the small
    // coroutines below await the call and drop its value. An empty string means nothing was thrown
    // and fails the comparison.
    const auto messageOf = [](QCoro::Task<> task) {
        try {
            awaitTask(std::move(task));
        } catch (const DialogScriptException &failure) {
            return failure.message();
        }
        return QString();
    };
    EXPECT_EQ(messageOf([]() -> QCoro::Task<> {
                  co_await chooseDocxSavePath(std::nullopt, QStringLiteral("x"));
              }()),
              QStringLiteral("Окно Windows для сохранения документа не открылось: ") + noScript + u'.');
    EXPECT_EQ(messageOf([]() -> QCoro::Task<> { co_await chooseTranscriptFiles(std::nullopt); }()),
              QStringLiteral("Окно Windows для выбора файла не открылось: ") + noScript + u'.');
    EXPECT_EQ(messageOf([]() -> QCoro::Task<> { co_await chooseResultsDirectory(std::nullopt); }()),
              QStringLiteral("Окно Windows для выбора папки не открылось: ") + noScript + u'.');
    // The Documents folder is no dialog: it has no marker and gives none.
    EXPECT_EQ(awaitTask(getDocumentsDirectory()), std::nullopt);
}

TEST_F(PowerShellRunTest, SingleChoicesAreNormalised)
{
    tools.setOutput("NUV-DIALOG:OK\nD:/Results/./2024/\n");
    EXPECT_EQ(awaitTask(chooseResultsDirectory(QStringLiteral("D:\\Нет"))),
              QStringLiteral("D:\\Results\\2024"));
    // Unlike the save dialog, a missing folder is passed on into the script. It is read here,
    // before the next call adds a second run to the log.
    EXPECT_EQ(onlyArguments().last(), dialogScript(Dialog::ResultsFolder, QStringLiteral("D:\\Нет")));
    tools.setOutput("NUV-DIALOG:OK\r\nC:\\Models\\m.gguf");
    EXPECT_EQ(awaitTask(chooseModelFile()), QStringLiteral("C:\\Models\\m.gguf"));
    EXPECT_EQ(awaitTask(chooseTranscriptSourceDirectory(std::nullopt)), QStringLiteral("C:\\Models\\m.gguf"));
}

TEST_F(PowerShellRunTest, SeveralTranscriptsComeTrimmedInOrderAndUnnormalised)
{
    // Traced: the empty line is dropped, the spaces around C:\a c.nuv and the extra \r after d.nuv
    // are trimmed, b stays before a, and C:/x//d.nuv keeps its slashes.
    tools.setOutput("NUV-DIALOG:OK\r\nC:\\b.nuv\r\n\r\n  C:\\a c.nuv \nC:/x//d.nuv\r\r\n");
    EXPECT_EQ(awaitTask(chooseTranscriptFiles(QStringLiteral("C:\\In"))),
              (QStringList{"C:\\b.nuv", "C:\\a c.nuv", "C:/x//d.nuv"}));
    EXPECT_EQ(onlyArguments().last(), dialogScript(Dialog::TranscriptFiles, QStringLiteral("C:\\In")));
}

TEST_F(PowerShellRunTest, DocumentsFolder)
{
    tools.setOutput("C:/Users/Пётр/Documents");
    EXPECT_EQ(awaitTask(getDocumentsDirectory()), QStringLiteral("C:\\Users\\Пётр\\Documents"));
    EXPECT_EQ(onlyArguments(), (QStringList{"-NoProfile", "-Command", documentsFolderScript()}));
}

TEST(PowerShellMissing, ADialogFailsWithTheProcessError)
{
    // Outside the fixture, whose fake would be found. With an empty folder as PATH the program
    // cannot start, so there is no output to judge and the process error comes through.
    QTemporaryDir empty;
    test::ScopedEnv path("PATH", empty.path());
    EXPECT_THROW(awaitTask(chooseModelFile()), ProcessException);
}

} // namespace
} // namespace nuv
