/*
 * Runs the open, select and delete flows as coroutines over a PostprocessingScreenState held by
 * reference. The state can be destroyed or disposed during a wait, so the flows keep a QPointer to
 * it and ask alive() before they touch the reference again. Messages are ordered by banner
 * revision: a flow takes the current revision as its guard and gives way to anything shown after
 * it. openEditor hands its guard to select, so the two reports act as one sequence.
 */
#include "editors/profile_actions.h"

#include "base/path_rules.h"
#include "editors/banner_reports.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QFileInfo>
#include <QPointer>

#include <memory>

namespace nuv::profiles {

namespace {

using Screen = QPointer<PostprocessingScreenState>;

// Both tests are needed: the pointer turns null once the object is destroyed, while disposed()
// catches one that still exists but is finished with.
bool alive(const Screen &screen)
{
    return screen && !screen->disposed();
}

} // namespace

QString selectedMessage(const QString &profileName)
{
    return QStringLiteral("Выбран профиль обработки: ") + profileName;
}

QString deleteQuestion(const QString &profileName)
{
    return QStringLiteral("Удалить профиль \"") + profileName
           + QStringLiteral("\"? Файл профиля будет удален из папки приложения.");
}

QCoro::Task<> openEditor(PostprocessingScreenState &state, std::optional<ProcessingProfile> profile,
                         EditorDialog dialog, ProfileFileOperations files)
{
    Screen screen(&state);
    std::optional<QString> savedPath;
    bool success = false;
    {
        // The empty folder makes the editor use processingProfilesDirectory(). The saved path is
        // copied out before the block ends, because the editor is gone by the time the reload
        // starts.
        auto editor = std::make_unique<ProfileEditorState>(std::move(profile), QString(), std::move(files));
        success = co_await dialog(*editor);
        savedPath = editor->savedPath();
        // The drafts go with the editor, whatever the outcome.
    }
    if (!success || !savedPath || !alive(screen))
        co_return;
    // The save is the newest outcome now; a message that comes while the
    // follow-up waits is newer still.
    std::optional<quint64> guard = state.bannerRevision();
    co_await state.loadProcessingProfiles();
    if (!alive(screen))
        co_return;
    // select moves the guard past its own message, so the saved message below may replace that one
    // but not a foreign one.
    co_await select(state, savedPath, &guard);
    if (!alive(screen))
        co_return;
    reportUnlessNewer(state, &guard, kSavedMessage);
}

QCoro::Task<> select(PostprocessingScreenState &state, std::optional<QString> path,
                     std::optional<quint64> *bannerGuard)
{
    if (!path)
        co_return;
    Screen screen(&state);
    std::optional<ProcessingProfile> chosen;
    for (const ProcessingProfile &profile : state.profiles()) {
        if (paths::isSamePlatformPath(profile.path, *path)) {
            chosen = profile;
            break;
        }
    }
    if (!chosen)
        co_return;
    // Selection and message take effect before the configuration is saved, so a failed save leaves
    // the profile selected and skips the estimate.
    state.setSelectedProfile(chosen);
    reportUnlessNewer(state, bannerGuard, selectedMessage(chosen->name));
    AppConfig::Changes changes;
    changes.processingProfileFilePath = chosen->path;
    AppConfig next = state.appConfig().copyWith(changes);
    co_await state.saveConfig(std::move(next));
    if (!alive(screen))
        co_return;
    state.schedulePromptEstimate();
}

QCoro::Task<> deleteSelected(PostprocessingScreenState &state, ConfirmAction confirm,
                             std::function<void(const QString &path)> removeFile)
{
    Screen screen(&state);
    // A copy, so the file deleted is the one named in the question even if the selection changes
    // while it is open.
    const std::optional<ProcessingProfile> profile = state.selectedProfile();
    if (!profile)
        co_return;
    const QString title = kDeleteTitle;
    const QString question = deleteQuestion(profile->name);
    const QString word = profile_editor_text::kDelete;
    const bool confirmed = co_await confirm(title, question, word);
    if (!confirmed || !alive(screen))
        co_return;
    if (!removeFile)
        removeFile = ProfileFileOperations::real().remove;
    // Taken after the answer, so a message shown while the question was open counts as older and
    // may be replaced.
    std::optional<quint64> guard = state.bannerRevision();
    try {
        // A file that is already gone is no failure; the reload still runs.
        if (QFileInfo::exists(profile->path))
            removeFile(profile->path);
        co_await state.loadProcessingProfiles();
        if (!alive(screen))
            co_return;
        // An older failure goes; a message that came meanwhile is newer.
        reportUnlessNewer(state, &guard, kDeletedMessage);
        state.schedulePromptEstimate();
    } catch (...) {
        // The exception ends here even when the screen is gone, so the caller does not see it.
        if (alive(screen))
            state.setErrorBanner(cleanError(std::current_exception()));
    }
}

} // namespace nuv::profiles
