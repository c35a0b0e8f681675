// Entry points of the help dialogs and the profile actions: the dialogs on
// screen around the flows of src/editors.

#include "ui/dialog_entry_points.h"

#include "editors/profile_actions.h"
#include "ui/help_dialogs.h"
#include "ui/profile_editor_dialog.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QDebug>
#include <QPointer>

namespace nuv {

namespace {

void showProfileHelpOver(QWidget *over)
{
    // Runs on by itself until the help closes.
    runHelpDialog(createProfileHelpDialog(over));
}

QCoro::Task<bool> runProfileEditorDialog(QPointer<QWidget> owner, ProfileEditorState *editor)
{
    QPointer<ProfileEditorDialog> dialog = new ProfileEditorDialog(*editor, showProfileHelpOver, owner);
    dialog->placeOver(owner ? owner->window() : nullptr);
    const int result = co_await runDialog(dialog);
    if (dialog)
        delete dialog.data();
    co_return result == QDialog::Accepted && editor->savedPath().has_value();
}

QCoro::Task<bool> askOver(QPointer<QWidget> owner, QString title, QString text, QString word)
{
    const bool confirmed = co_await confirmAction(owner, std::move(title), std::move(text), std::move(word));
    co_return confirmed;
}

} // namespace

QCoro::Task<> openHelpDialog(QWidget *parent, PostprocessingScreenState &)
{
    co_await runHelpDialog(createGeneralHelpDialog(parent));
}

QCoro::Task<> showTokenEstimateHelpDialog(QWidget *parent, PostprocessingScreenState &state)
{
    // The saved configuration's context size, read once when the help opens.
    co_await runHelpDialog(createTokenEstimateHelpDialog(parent, state.appConfig().llmServerConfig.ctxSize));
}

QCoro::Task<> showProfileHelpDialog(QWidget *parent, PostprocessingScreenState &)
{
    co_await runHelpDialog(createProfileHelpDialog(parent));
}

QCoro::Task<> openProfileEditor(QWidget *parent, PostprocessingScreenState &state,
                                std::optional<ProcessingProfile> profile)
{
    QPointer<QWidget> owner(parent);
    profiles::EditorDialog dialog = [owner](ProfileEditorState &editor) {
        return runProfileEditorDialog(owner, &editor);
    };
    try {
        co_await profiles::openEditor(state, std::move(profile), std::move(dialog));
    } catch (const std::exception &failure) {
        // After the editor has closed the written file stays; a failed reload
        // or selection only ends the follow-up.
        qWarning().noquote() << "profile editor follow-up:" << cleanError(failure);
    }
}

QCoro::Task<> deleteProfile(QWidget *parent, PostprocessingScreenState &state)
{
    QPointer<QWidget> owner(parent);
    ConfirmAction confirm = [owner](QString title, QString text, QString word) {
        return askOver(owner, std::move(title), std::move(text), std::move(word));
    };
    co_await profiles::deleteSelected(state, std::move(confirm));
}

QCoro::Task<> selectProfile(QWidget *, PostprocessingScreenState &state, QString path)
{
    try {
        co_await profiles::select(state, std::move(path));
    } catch (...) {
        // The drop-down does not look at a failed save of the choice.
    }
}

} // namespace nuv
