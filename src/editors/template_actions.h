#pragma once

// The report-template actions of the workspace's parameters panel, without a
// widget: "Новый" (the file step, then the markup editor), "Изменить",
// "Удалить" with its confirmation, the selection from the drop-down, the
// help, and the save of the editor's result (name rules and writing the
// marked template while the editor is open, then reloading and selecting
// it, the banners).
//
// The dialogs themselves are ports (TemplateWizardPorts), so the flows run
// in tests without a screen; the open dialog for a document and the
// document opener come from the workspace's ports.

#include "editors/template_editor_state.h"
#include "editors/template_file_step.h"
#include "workspace/postprocessing_screen_state.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace nuv {

// The dialogs of the template wizard. Each completes when its dialog has
// closed.
class TemplateWizardPorts {
public:
    virtual ~TemplateWizardPorts() = default;

    // The confirmation before a destructive action; true for the action.
    virtual QCoro::Task<bool> confirm(QString title, QString text, QString actionWord) = 0;
    // The help on templates.
    virtual QCoro::Task<> showHelp() = 0;
    // The file step, modal, over the state; returns the chosen document or
    // none (cancelled or closed).
    virtual QCoro::Task<std::optional<QString>> runFileStep(TemplateFileStep &step) = 0;
    // The markup editor, modal, over the state; completes when it has closed
    // in any way (the state's result tells whether it was saved).
    virtual QCoro::Task<> runEditor(TemplateEditorState &editor) = 0;
    // The private folder of the sample reports (templatePreviewFolder).
    virtual QString previewFolder() { return templatePreviewFolder(); }
};

class TemplateActions : public TemplateEditorHost, public TemplateFileStepHost {
public:
    TemplateActions(PostprocessingScreenState &workspace, TemplateWizardPorts &ports);
    ~TemplateActions() override;

    // "Новый".
    QCoro::Task<> addDocxTemplate();
    // "Изменить": the selected template unless it is the base one.
    QCoro::Task<> editSelectedDocxTemplate();
    // "Удалить": the selected template unless it is the base one, after a
    // confirmation.
    QCoro::Task<> deleteSelectedDocxTemplate();
    // The drop-down: selects the listed template with that path and saves
    // the choice; a failed save of the configuration reaches the caller.
    // With bannerGuard, a follow-up's selection: reported only while the
    // banners are at the guarded revision (see profiles::select).
    QCoro::Task<> selectDocxTemplate(std::optional<QString> path,
                                     std::optional<quint64> *bannerGuard = nullptr);
    // The section header's info button.
    QCoro::Task<> showTemplateHelpDialog();
    // The file step; the chosen document or none.
    QCoro::Task<std::optional<QString>>
    showTemplateFileStep(std::optional<QString> currentPath = std::nullopt,
                         std::optional<int> currentLines = std::nullopt);
    // The markup editor on the document, then the save of its result.
    // Failures end in the workspace's error banner.
    QCoro::Task<> openDocxTemplateEditor(QString sourcePath, std::optional<DocxTemplateInfo> existing);

    // TemplateEditorHost
    QCoro::Task<bool> confirm(QString title, QString text, QString actionWord) override;
    QCoro::Task<std::optional<QString>> showFileStep(std::optional<QString> currentPath,
                                                     std::optional<int> currentLines) override;
    std::optional<QString> templateNameProblem(const QString &name,
                                               const std::optional<DocxTemplateInfo> &existing) override;
    QCoro::Task<QString> writeTemplate(QString sourcePath, TemplateEditorResult result,
                                       std::optional<DocxTemplateInfo> existing) override;
    DocxTemplateService templateService() override;
    ReportPresentation reportPresentation() override;
    QString previewFolder() override;
    qint64 currentMSecsSinceEpoch() override;
    QCoro::Task<> openDocument(QString path) override;

    // TemplateFileStepHost
    QCoro::Task<std::optional<QString>>
    chooseDocxTemplateFile(std::function<void(const QString &message)> notice) override;
    bool screenExists() override;

private:
    QPointer<PostprocessingScreenState> workspace_;
    // Kept apart from the workspace, which may go while a dialog is open.
    DocxTemplateService service_;
    WorkspacePorts &workspacePorts_;
    TemplateWizardPorts &ports_;
    // The document the file step read last, kept for the editor that
    // follows so that a large document is not read twice; used only while
    // the file's size and time of change are still those it was read with.
    std::optional<InspectedDocument> lastRead_;
    QCoro::Task<DocxTemplateInspection> inspectSource(QString path);
};

} // namespace nuv
