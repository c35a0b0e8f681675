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
// script or an empty answer (a cancelled dialog).
QCoro::Task<std::optional<QString>> runForText(QStringList arguments)
{
    const ProcessOutput output = co_await runProgram(kPowerShell, std::move(arguments));
    const QString text = trimmed(QString::fromUtf8(output.standardOutput));
    if (output.exitCode != 0 || text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<std::optional<QString>> runSingleChoiceDialog(Dialog dialog, std::optional<QString> initialFolder)
{
    const auto chosen = co_await runForText(dialogArguments(dialogScript(dialog, initialFolder)));
    if (!chosen)
        co_return std::nullopt;
    co_return paths::normalize(*chosen, paths::Style::Windows);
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
    lines += QStringLiteral("if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) {");
    lines += QStringLiteral("  [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)");
    lines += QStringLiteral("  $OutputEncoding = [Console]::OutputEncoding");
    lines += QLatin1String(description.outputLine);
    lines += QStringLiteral("}");
    return scriptOf(lines);
}

QString documentsFolderScript()
{
    return scriptOf({QStringLiteral("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)"),
                     QStringLiteral("[Console]::Write([Environment]::GetFolderPath('MyDocuments'))")});
}

QString openDocumentScript(const QString &path)
{
    // -LiteralPath: "[" and "]" in a file name are not wildcards.
    return QStringLiteral("Invoke-Item -LiteralPath '%1'").arg(escapeSingleQuoted(path));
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
    auto chosen =
        co_await runForText(dialogArguments(dialogScript(Dialog::SaveDocument, initialFolder, fileName)));
    if (!chosen)
        co_return std::nullopt;
    if (toLowerFull(paths::extension(*chosen, paths::Style::Windows)) != QStringLiteral(".docx"))
        *chosen += QStringLiteral(".docx");
    co_return paths::normalize(*chosen, paths::Style::Windows);
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile()
{
    return runSingleChoiceDialog(Dialog::TemplateFile, std::nullopt);
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder)
{
    const ProcessOutput output = co_await runProgram(
        kPowerShell, dialogArguments(dialogScript(Dialog::TranscriptFiles, initialFolder)));
    QStringList files;
    if (output.exitCode != 0)
        co_return files;
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    for (const QString &piece : QString::fromUtf8(output.standardOutput).split(lineBreaks)) {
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

QCoro::Task<> openDocumentFile(QString path)
{
    const QString normalized = paths::normalize(path, paths::Style::Windows);
    if (!QFileInfo(normalized).isFile())
        throw FileSystemException(QStringLiteral("Документ не найден."), normalized);
    const ProcessOutput output =
        co_await runProgram(kPowerShell, commandArguments(openDocumentScript(normalized)));
    if (output.exitCode == 0)
        co_return;
    QString message = trimmed(QString::fromUtf8(output.standardError));
    if (message.isEmpty())
        message = QStringLiteral("Не удалось открыть документ.");
    throw ProcessException(kPowerShell, {normalized}, message);
}

} // namespace nuv::powershell
