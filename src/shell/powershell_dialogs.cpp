#include "powershell_dialogs.h"

#include "base/child_process.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace nuv::powershell {
namespace {

const QString kPowerShell = QStringLiteral("powershell");

enum class FolderForm { None, Open, Save, Folder };

struct DialogDescription {
    const char *className;
    QStringList propertyLines;
    FolderForm folderForm;
    const char *outputLine;
};

const char kWriteFileName[] = "  [Console]::Write($dialog.FileName)";
const char kWriteSelectedPath[] = "  [Console]::Write($dialog.SelectedPath)";
const char kWriteFileNames[] = "  $dialog.FileNames | ForEach-Object { [Console]::WriteLine($_) }";

DialogDescription describe(Dialog dialog, const QString &escapedFileName)
{
    switch (dialog) {
    case Dialog::SaveDocument:
        return {"SaveFileDialog",
                {QStringLiteral("$dialog.Title = 'Сохранение документа'"),
                 QStringLiteral("$dialog.Filter = 'Документ Word (*.docx)|*.docx'"),
                 QStringLiteral("$dialog.DefaultExt = 'docx'"),
                 QStringLiteral("$dialog.AddExtension = $true"),
                 QStringLiteral("$dialog.OverwritePrompt = $true"),
                 QStringLiteral("$dialog.FileName = '%1'").arg(escapedFileName)},
                FolderForm::Save,
                kWriteFileName};
    case Dialog::TemplateFile:
        return {"OpenFileDialog",
                {QStringLiteral("$dialog.Title = 'Выбор шаблона Word'"),
                 QStringLiteral("$dialog.Filter = 'Документы Word (*.docx)|*.docx'"),
                 QStringLiteral("$dialog.Multiselect = $false")},
                FolderForm::None,
                kWriteFileName};
    case Dialog::TranscriptFiles:
        return {"OpenFileDialog",
                {QStringLiteral("$dialog.Title = 'Выбор файлов стенограмм'"),
                 QStringLiteral("$dialog.Filter = 'Стенограммы NUV (*.nuv)|*.nuv'"),
                 QStringLiteral("$dialog.Multiselect = $true")},
                FolderForm::Open,
                kWriteFileNames};
    case Dialog::ModelFile:
        return {"OpenFileDialog",
                {QStringLiteral("$dialog.Title = 'Выбор файла модели'"),
                 QStringLiteral("$dialog.Filter = 'Модели GGUF (*.gguf)|*.gguf'"),
                 QStringLiteral("$dialog.Multiselect = $false")},
                FolderForm::None,
                kWriteFileName};
    case Dialog::TranscriptSourceFolder:
        return {"FolderBrowserDialog",
                {QStringLiteral("$dialog.Description = 'Выберите папку загрузки стенограмм'"),
                 QStringLiteral("$dialog.ShowNewFolderButton = $true")},
                FolderForm::Folder,
                kWriteSelectedPath};
    case Dialog::ResultsFolder:
        return {"FolderBrowserDialog",
                {QStringLiteral("$dialog.Description = 'Выберите папку результатов'"),
                 QStringLiteral("$dialog.ShowNewFolderButton = $true")},
                FolderForm::Folder,
                kWriteSelectedPath};
    }
    return {};
}

QStringList initialFolderLines(FolderForm form, const QString &folder)
{
    switch (form) {
    case FolderForm::None:
        return {};
    case FolderForm::Open:
        return {QStringLiteral(
                    "if ('%1' -ne '' -and (Test-Path -LiteralPath '%1')) { $dialog.InitialDirectory = '%1' }")
                    .arg(folder)};
    case FolderForm::Save:
        return {QStringLiteral("if ('%1' -ne '' -and (Test-Path -LiteralPath '%1')) {").arg(folder),
                QStringLiteral("  $dialog.InitialDirectory = '%1'").arg(folder), QStringLiteral("}")};
    case FolderForm::Folder:
        return {QStringLiteral("if ('%1' -ne '') { $dialog.SelectedPath = '%1' }").arg(folder)};
    }
    return {};
}

QString scriptOf(const QStringList &lines)
{
    return lines.join(u'\n') + u'\n';
}

// The trimmed standard output of a script that ended well; none for a failed
// script or an empty answer.
QCoro::Task<std::optional<QString>> runForText(QStringList arguments)
{
    const ProcessOutput output = co_await runProgram(kPowerShell, std::move(arguments));
    const QString text = trimmed(QString::fromUtf8(output.standardOutput));
    if (output.exitCode != 0 || text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

QString dialogWindowName(Dialog dialog)
{
    switch (dialog) {
    case Dialog::SaveDocument:
        return QStringLiteral("Окно Windows для сохранения документа");
    case Dialog::TranscriptSourceFolder:
    case Dialog::ResultsFolder:
        return QStringLiteral("Окно Windows для выбора папки");
    default:
        return QStringLiteral("Окно Windows для выбора файла");
    }
}

// The dialog's answer: the lines after the marker, or none when it was
// cancelled. An answer without the marker is no answer at all.
QCoro::Task<std::optional<QStringList>> runDialog(Dialog dialog, QString script)
{
    const ProcessOutput output = co_await runProgram(kPowerShell, dialogArguments(script));
    static const QRegularExpression lineBreaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = QString::fromUtf8(output.standardOutput).split(lineBreaks);
    const QString marker = lines.isEmpty() ? QString() : trimmed(lines.takeFirst());
    if (output.exitCode == 0 && marker == QLatin1String(kAnswerCancel))
        co_return std::nullopt;
    if (output.exitCode != 0 || marker != QLatin1String(kAnswerOk)) {
        const QString code =
            output.exitCode != 0 ? QStringLiteral(" (код завершения %1)").arg(output.exitCode) : QString();
        throw DialogScriptException(dialogWindowName(dialog)
                                    + QStringLiteral(" не открылось: PowerShell не выполнил сценарий окна")
                                    + code + u'.');
    }
    co_return lines;
}

QCoro::Task<std::optional<QString>> runSingleChoiceDialog(Dialog dialog, std::optional<QString> initialFolder)
{
    const std::optional<QStringList> answer = co_await runDialog(dialog, dialogScript(dialog, initialFolder));
    const QString chosen = answer ? trimmed(answer->join(QString())) : QString();
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return paths::normalize(chosen, paths::Style::Windows);
}

} // namespace

QString escapeSingleQuoted(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\'' || (u >= u'\u2018' && u <= u'\u201B'))
            escaped += c;
        escaped += c;
    }
    return escaped;
}

QString dialogScript(Dialog dialog, const std::optional<QString> &initialFolder, const QString &fileName)
{
    const DialogDescription description = describe(dialog, escapeSingleQuoted(fileName));
    QStringList lines{QStringLiteral("Add-Type -AssemblyName System.Windows.Forms"),
                      QStringLiteral("$dialog = New-Object System.Windows.Forms.")
                          + QLatin1String(description.className)};
    lines += description.propertyLines;
    lines +=
        initialFolderLines(description.folderForm, escapeSingleQuoted(initialFolder.value_or(QString())));
    lines += QStringLiteral("$answer = $dialog.ShowDialog()");
    lines += QStringLiteral("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)");
    lines += QStringLiteral("$OutputEncoding = [Console]::OutputEncoding");
    lines += QStringLiteral("if ($answer -eq [System.Windows.Forms.DialogResult]::OK) {");
    lines += QStringLiteral("  [Console]::WriteLine('%1')").arg(QLatin1String(kAnswerOk));
    lines += QLatin1String(description.outputLine);
    lines += QStringLiteral("} else {");
    lines += QStringLiteral("  [Console]::Write('%1')").arg(QLatin1String(kAnswerCancel));
    lines += QStringLiteral("}");
    return scriptOf(lines);
}

QString documentsFolderScript()
{
    return scriptOf({QStringLiteral("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)"),
                     QStringLiteral("[Console]::Write([Environment]::GetFolderPath('MyDocuments'))")});
}

QStringList dialogArguments(const QString &script)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-STA"), QStringLiteral("-Command"), script};
}

QStringList commandArguments(const QString &script)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), script};
}

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName)
{
    if (initialFolder && !QFileInfo(*initialFolder).isDir())
        initialFolder.reset();
    const std::optional<QStringList> answer =
        co_await runDialog(Dialog::SaveDocument, dialogScript(Dialog::SaveDocument, initialFolder, fileName));
    QString chosen = answer ? trimmed(answer->join(QString())) : QString();
    if (chosen.isEmpty())
        co_return std::nullopt;
    if (toLowerFull(paths::extension(chosen, paths::Style::Windows)) != QStringLiteral(".docx"))
        chosen += QStringLiteral(".docx");
    co_return paths::normalize(chosen, paths::Style::Windows);
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile()
{
    return runSingleChoiceDialog(Dialog::TemplateFile, std::nullopt);
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder)
{
    const std::optional<QStringList> answer =
        co_await runDialog(Dialog::TranscriptFiles, dialogScript(Dialog::TranscriptFiles, initialFolder));
    QStringList files;
    for (const QString &piece : answer.value_or(QStringList())) {
        const QString file = trimmed(piece);
        if (!file.isEmpty())
            files += file;
    }
    co_return files;
}

QCoro::Task<std::optional<QString>> chooseModelFile()
{
    return runSingleChoiceDialog(Dialog::ModelFile, std::nullopt);
}

QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder)
{
    return runSingleChoiceDialog(Dialog::TranscriptSourceFolder, std::move(initialFolder));
}

QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder)
{
    return runSingleChoiceDialog(Dialog::ResultsFolder, std::move(initialFolder));
}

QCoro::Task<std::optional<QString>> getDocumentsDirectory()
{
    const auto folder = co_await runForText(commandArguments(documentsFolderScript()));
    if (!folder)
        co_return std::nullopt;
    co_return paths::normalize(*folder, paths::Style::Windows);
}

} // namespace nuv::powershell
