#pragma once

// The profile actions of the workspace's parameters panel, as operations on
// the workspace state: open the editor and follow its save up (reload,
// select, report), select a loaded profile, delete the selected one. The
// dialogs are passed in, so the flows run without a screen.

#include "editors/profile_editor_state.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuv {

class PostprocessingScreenState;

namespace profiles {

inline const QString kSavedMessage = QStringLiteral("Профиль сохранен.");
inline const QString kDeletedMessage = QStringLiteral("Профиль удален.");
inline const QString kDeleteTitle = QStringLiteral("Удалить профиль?");
// "Выбран профиль обработки: <name>".
QString selectedMessage(const QString &profileName);
// "Удалить профиль "<name>"? Файл профиля будет удален из папки приложения."
QString deleteQuestion(const QString &profileName);

// Shows the editor and completes when it has closed: true when it closed
// through a successful save.
using EditorDialog = std::function<QCoro::Task<bool>(ProfileEditorState &editor)>;

// The editor for the profile (none: a new one). After a successful save:
// the profiles are loaded again, the saved profile is selected and
// "Профиль сохранен." is shown, unless another message came while the
// follow-up waited (that one is newer and stays). A cancelled editor
// changes nothing. A failure after the editor has closed ends the follow-up
// without the message and reaches the caller; the written file stays.
QCoro::Task<> openEditor(PostprocessingScreenState &state, std::optional<ProcessingProfile> profile,
                         EditorDialog dialog, ProfileFileOperations files = ProfileFileOperations::real());

// Selects the loaded profile with the same path (nothing for none or an
// unknown path), reports the choice, saves it in the configuration and
// refreshes the request estimate. A failed configuration save reaches the
// caller. With bannerGuard, a follow-up's selection: the choice is reported
// only while the banners are at the guarded revision, and the guard then
// holds the revision after the report; otherwise it becomes none.
QCoro::Task<> select(PostprocessingScreenState &state, std::optional<QString> path,
                     std::optional<quint64> *bannerGuard = nullptr);

// Asks, deletes the selected profile's file and loads the profiles again
// (which selects another one and saves that). "Профиль удален." replaces an
// older message, but not one that came while the deletion waited. Failures
// go to the error banner.
QCoro::Task<> deleteSelected(PostprocessingScreenState &state, ConfirmAction confirm,
                             std::function<void(const QString &path)> removeFile = {});

} // namespace profiles

} // namespace nuv
