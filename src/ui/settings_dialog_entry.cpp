// The settings dialog's entry point: the dialog state of src/editors with the
// desktop's windows (the dialog, the transfer dialog, the confirmation and
// the platform's file and folder dialogs).

#include "ui/dialog_entry_points.h"

#include "editors/settings_dialog_state.h"
#include "shell/platform_dialogs.h"
#include "ui/model_transfer_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"

#include <QPointer>

namespace nuv {

namespace {

class DesktopSettingsPorts : public SettingsDialogPorts {
public:
    DesktopSettingsPorts(QWidget *parent, PostprocessingScreenState &workspace)
        : parent_(parent)
        , workspace_(&workspace)
    {
    }

    QCoro::Task<bool> runSettingsDialog(SettingsDialogState &state) override
    {
        QPointer<SettingsDialog> dialog = new SettingsDialog(state, parent_);
        dialog_ = dialog;
        const int result = co_await runDialog(dialog);
        delete dialog.data();
        co_return result == QDialog::Accepted;
    }

    QCoro::Task<bool> runTransferDialog(ModelTransfer &transfer) override
    {
        QPointer<ModelTransferDialog> dialog = new ModelTransferDialog(transfer, owner());
        const int result = co_await runDialog(dialog);
        delete dialog.data();
        co_return result == QDialog::Accepted;
    }

    QCoro::Task<bool> confirm(ConfirmationRequest request) override
    {
        QPointer<QWidget> owner = this->owner();
        QCoro::Task<bool> answer =
            confirmAction(owner, request.title, request.lines.join(u'\n'), request.actionLabel);
        // The confirmation is on screen by now; its height is made to fit
        // the wrapped lines of a longer question.
        if (owner) {
            const QList<QDialog *> shown =
                owner->findChildren<QDialog *>(QLatin1String(kConfirmDialogObjectName));
            if (!shown.isEmpty())
                fitHeightToWidth(shown.last());
        }
        co_return co_await std::move(answer);
    }

    QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder) override
    {
        return nuv::chooseResultsDirectory(std::move(initialFolder), fallbackNotice());
    }

    QCoro::Task<std::optional<QString>>
    chooseTranscriptSourceDirectory(std::optional<QString> initialFolder) override
    {
        return nuv::chooseTranscriptSourceDirectory(std::move(initialFolder), fallbackNotice());
    }

    QCoro::Task<std::optional<QString>> chooseModelFile() override
    {
        return nuv::chooseModelFile(fallbackNotice());
    }

private:
    // Why a Windows dialog did not open shows in the settings dialog that
    // asked for it, where the operator is (the workspace's banner lies
    // behind it); in the workspace's banner only when the dialog is gone.
    DialogFallbackNotice fallbackNotice() const
    {
        return [dialog = dialog_, workspace = workspace_](const QString &message) {
            if (dialog)
                dialog->showFileDialogNotice(message);
            else if (workspace && !workspace->closing())
                workspace->setErrorBanner(message);
        };
    }

    // Dialogs opened from the settings dialog belong to it.
    QWidget *owner() const { return dialog_ ? static_cast<QWidget *>(dialog_.data()) : parent_.data(); }

    QPointer<QWidget> parent_;
    QPointer<SettingsDialog> dialog_;
    QPointer<PostprocessingScreenState> workspace_;
};

} // namespace

QCoro::Task<> openSettingsDialog(QWidget *parent, PostprocessingScreenState &state)
{
    DesktopSettingsPorts ports(parent, state);
    co_await runSettingsDialog(state, ports);
}

} // namespace nuv
