/*
 * Runs the template flows of the workspace as coroutines: adding, editing, deleting and selecting
 * a template. A new template goes from the file step to the editor, and the editor calls back into
 * this object, as its host, to check the name and write the file; only after it has closed is the
 * list reloaded and the new file selected. The workspace may disappear during any wait, so the
 * flows ask screenExists() again before they touch it. Success messages carry a banner revision
 * taken earlier, which keeps them from covering newer ones.
 */
#include "template_actions.h"

#include "base/background_work.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "editors/banner_reports.h"
#include "editors/template_files.h"
#include "workspace/workspace_text.h"

#include <QDir>
#include <QFile>

#include <QCoro/QCoroSignal>

#include <memory>

namespace nuv {

// The service and the workspace's ports are fetched once here, because later calls may come when
// the workspace is gone. Both port references are not owned and must outlive this object.
TemplateActions::TemplateActions(PostprocessingScreenState &workspace, TemplateWizardPorts &ports)
    : workspace_(&workspace)
    , service_(workspace.templateService())
    , workspacePorts_(workspace.ports())
    , ports_(ports)
{
}

TemplateActions::~TemplateActions() = default;

// False as soon as the workspace is destroyed or has begun to close. An answer holds only until
// the next co_await, so it has to be asked again after each one.
bool TemplateActions::screenExists()
{
    return workspace_ && !workspace_->closing();
}

// ---------------------------------------------------------------------------
// List actions

QCoro::Task<> TemplateActions::addDocxTemplate()
{
    const std::optional<QString> chosen = co_await showTemplateFileStep();
    if (chosen && screenExists()) {
        QString source = *chosen;
        co_await openDocxTemplateEditor(std::move(source), std::nullopt);
    }
}

QCoro::Task<> TemplateActions::editSelectedDocxTemplate()
{
    if (!screenExists())
        co_return;
    std::optional<DocxTemplateInfo> selected = workspace_->selectedTemplate();
    if (!selected || selected->isBase)
        co_return;
    // The path is copied out first: the call below moves the whole optional, and the order in
    // which arguments are evaluated is not fixed.
    QString source = selected->path;
    co_await openDocxTemplateEditor(std::move(source), std::move(selected));
}

QCoro::Task<> TemplateActions::deleteSelectedDocxTemplate()
{
    if (!screenExists())
        co_return;
    // A copy taken before the question, so the template named in the dialog is the one deleted
    // even if the selection changes meanwhile.
    const std::optional<DocxTemplateInfo> selected = workspace_->selectedTemplate();
    if (!selected || selected->isBase)
        co_return;
    QString title = QStringLiteral("Удалить шаблон?");
    QString text = QStringLiteral("Шаблон «") + selected->name + QStringLiteral("» будет удален.");
    QString action = QStringLiteral("Удалить");
    const bool confirmed = co_await ports_.confirm(std::move(title), std::move(text), std::move(action));
    if (!confirmed || !screenExists())
        co_return;
    std::optional<QString> failure;
    // Taken before the reload, so that a message appearing during that wait counts as newer than
    // the report of the deletion.
    std::optional<quint64> guard = workspace_->bannerRevision();
    try {
        // A file that is already gone counts as deleted; only a failed removal of an existing one
        // is an error.
        QFile file(selected->path);
        // No words of its own: the text follows "Не удалось удалить шаблон: ".
        if (file.exists() && !file.remove())
            throw FileSystemException(QString(), selected->path, file.errorString());
        co_await workspace_->loadDocxTemplates();
        // An older failure goes; a message that came meanwhile is newer.
        if (screenExists())
            reportUnlessNewer(*workspace_, &guard, QStringLiteral("Шаблон удален."));
    } catch (...) {
        failure = cleanError(std::current_exception());
    }
    if (failure && screenExists())
        workspace_->setErrorBanner(QStringLiteral("Не удалось удалить шаблон: ") + *failure);
}

// Looks the path up in the loaded list and does nothing when it is absent, so a newly written file
// needs loadDocxTemplates() first. The selection and its message are set before the configuration
// is saved; if that save throws, both stay and the style sample is not updated.
QCoro::Task<> TemplateActions::selectDocxTemplate(std::optional<QString> path,
                                                  std::optional<quint64> *bannerGuard)
{
    if (!path || !screenExists())
        co_return;
    std::optional<DocxTemplateInfo> chosen;
    for (const DocxTemplateInfo &info : workspace_->templates()) {
        if (paths::isSamePlatformPath(info.path, *path)) {
            chosen = info;
            break;
        }
    }
    if (!chosen)
        co_return;
    workspace_->setSelectedTemplate(chosen);
    reportUnlessNewer(*workspace_, bannerGuard, QStringLiteral("Выбран шаблон: ") + chosen->name);
    AppConfig::Changes changes;
    // The list's own spelling of the path is stored, which may differ from the caller's where the
    // platform treats two spellings as the same file.
    changes.docxTemplateFilePath = chosen->path;
    AppConfig next = workspace_->appConfig().copyWith(changes);
    co_await workspace_->saveConfig(std::move(next));
    if (screenExists())
        workspace_->updateTemplateStyleSample();
}

QCoro::Task<> TemplateActions::showTemplateHelpDialog()
{
    co_await ports_.showHelp();
}

// ---------------------------------------------------------------------------
// File step and editor

QCoro::Task<std::optional<QString>> TemplateActions::showTemplateFileStep(std::optional<QString> currentPath,
                                                                          std::optional<int> currentLines)
{
    // The step lives in this coroutine's frame, so the reference handed to the dialog stays valid
    // until the dialog has completed.
    TemplateFileStep step(*this, std::move(currentPath), currentLines);
    std::optional<QString> chosen = co_await ports_.runFileStep(step);
    // Kept only if the step's document is the one chosen; otherwise inspectSource() reads the file
    // itself.
    if (chosen && step.document() && step.document()->path == *chosen)
        lastRead_ = step.document();
    co_return chosen;
}

// Returns the reading left by the file step if it is for this path and still current, otherwise
// inspects the document in the background.
QCoro::Task<DocxTemplateInspection> TemplateActions::inspectSource(QString path)
{
    // Emptied whether or not it fits, so one reading serves at most one editor and a large
    // document is not held longer than needed.
    std::optional<InspectedDocument> read = std::exchange(lastRead_, std::nullopt);
    if (read && read->path == path && read->stillCurrent())
        co_return std::move(read->inspection);
    // The work owns copies of the service and the path and so does not reach back into this object
    // from the background.
    auto work = [service = service_, path] { return service.inspect(path); };
    auto inspecting = runInBackground(std::move(work));
    DocxTemplateInspection inspection = co_await inspecting;
    co_return inspection;
}

// Inspects the document, runs the editor on it and then acts on how it ended: another document
// chosen, a template saved, or neither. With an existing template its name is offered again; for a
// new one the name comes from the file name without its extension.
QCoro::Task<> TemplateActions::openDocxTemplateEditor(QString sourcePath,
                                                      std::optional<DocxTemplateInfo> existing)
{
    std::optional<QString> replacement;
    std::optional<QString> failure;
    try {
        DocxTemplateInspection inspection = co_await inspectSource(sourcePath);
        if (!screenExists())
            co_return;
        QString name = existing ? existing->name : paths::basename(sourcePath);
        if (!existing)
            name.chop(paths::extension(name).size());
        std::optional<TemplateEditorResult> result;
        std::optional<QString> target;
        {
            // The editor lives only in this inner block. What is needed later is copied out, so it
            // is gone before the list is reloaded or another editor is opened.
            TemplateEditorState editor(
                *this, TemplateEditorSetup{sourcePath, std::move(inspection), name, existing});
            co_await ports_.runEditor(editor);
            // A dialog that went while the template was being written: the
            // writing ends first (it works for the editor).
            while (editor.saving())
                co_await qCoro(&editor, &TemplateEditorState::changed);
            replacement = editor.replacementPath();
            result = editor.result();
            target = editor.savedPath();
        }
        // Written by the editor's save: listed and selected. The save is the
        // newest outcome; a message that comes while the follow-up waits is
        // newer still.
        if (!replacement && result && target && screenExists()) {
            // The same guard goes through both reports, the selection's and the final one.
            std::optional<quint64> guard = workspace_->bannerRevision();
            // Must come before the selection, which finds the new file only in the reloaded list.
            co_await workspace_->loadDocxTemplates();
            co_await selectDocxTemplate(target, &guard);
            if (!screenExists())
                co_return;
            QString saved = result->questions ? QStringLiteral("Шаблон сохранен и готов к использованию.")
                                              : QStringLiteral("Шаблон сохранен без области «Вопросы».");
            reportUnlessNewer(*workspace_, &guard, std::move(saved));
        }
    } catch (...) {
        failure = cleanError(std::current_exception());
    }
    // This ends the flow, so a failed round does not go on to a replacement document. The restart
    // below stays outside the try block because the nested call reports its own failures, and it
    // passes existing on, so the new document is still saved as that template.
    if (failure) {
        if (screenExists())
            workspace_->setBanners(QStringLiteral("Не удалось сохранить шаблон: ") + *failure,
                                   workspace_->warningBanner(), std::nullopt);
        co_return;
    }
    // Another document chosen at the file step: the wizard starts over on
    // it, from that document's own areas.
    if (replacement && screenExists())
        co_await openDocxTemplateEditor(*replacement, existing);
}

// ---------------------------------------------------------------------------
// Host of the editor and the file step

QCoro::Task<bool> TemplateActions::confirm(QString title, QString text, QString actionWord)
{
    return ports_.confirm(std::move(title), std::move(text), std::move(actionWord));
}

QCoro::Task<std::optional<QString>> TemplateActions::showFileStep(std::optional<QString> currentPath,
                                                                  std::optional<int> currentLines)
{
    return showTemplateFileStep(std::move(currentPath), currentLines);
}

std::optional<QString> TemplateActions::templateNameProblem(const QString &name,
                                                            const std::optional<DocxTemplateInfo> &existing)
{
    // The qualifier is needed: inside the class the plain name finds this member and not the free
    // function.
    return nuv::templateNameProblem(service_.templatesDirectory(), name, existing);
}

QCoro::Task<QString> TemplateActions::writeTemplate(QString sourcePath, TemplateEditorResult result,
                                                    std::optional<DocxTemplateInfo> existing)
{
    TemplateSaveRequest request{service_.templatesDirectory(), std::move(sourcePath), std::move(result),
                                std::move(existing)};
    // The request is captured by copy, so its name can still be read below for the log after the
    // work has been moved away.
    auto work = [service = service_, request] { return saveTemplateFile(service, request); };
    // Named in the log by its folder and name, should the end of the
    // program give up on it.
    auto saving = runWriteInBackground(
        std::move(work), QDir::toNativeSeparators(
                             paths::join({service_.templatesDirectory(),
                                          DocxTemplateService::safeTemplateFileName(request.result.name)})));
    QString target = co_await saving;
    co_return target;
}

DocxTemplateService TemplateActions::templateService()
{
    return service_;
}

ReportPresentation TemplateActions::reportPresentation()
{
    // Without a workspace the table form stands in, so an editor that is still open can go on.
    return workspace_ ? workspace_->reportPresentation() : ReportPresentation::table;
}

QString TemplateActions::previewFolder()
{
    return ports_.previewFolder();
}

qint64 TemplateActions::currentMSecsSinceEpoch()
{
    return workspacePorts_.currentDateTime().toMSecsSinceEpoch();
}

QCoro::Task<> TemplateActions::openDocument(QString path)
{
    return workspacePorts_.openDocumentFile(std::move(path));
}

QCoro::Task<std::optional<QString>>
TemplateActions::chooseDocxTemplateFile(std::function<void(const QString &message)> notice)
{
    return workspacePorts_.chooseDocxTemplateFile(std::move(notice));
}

} // namespace nuv
