// Entry points of the help dialogs and the profile actions (placeholders
// until the dialogs exist; the selection already works).

#include "ui/dialog_entry_points.h"

#include "workspace/postprocessing_screen_state.h"

#include <QPointer>

namespace nuv {

QCoro::Task<> openHelpDialog(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> showTokenEstimateHelpDialog(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> showProfileHelpDialog(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> openProfileEditor(QWidget *, PostprocessingScreenState &, std::optional<ProcessingProfile>)
{
    co_return;
}

QCoro::Task<> deleteProfile(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> selectProfile(QWidget *, PostprocessingScreenState &state, QString path)
{
    std::optional<ProcessingProfile> chosen;
    for (const ProcessingProfile &profile : state.profiles()) {
        if (profile.path == path) {
            chosen = profile;
            break;
        }
    }
    if (!chosen)
        co_return;
    state.setSelectedProfile(chosen);
    AppConfig::Changes changes;
    changes.processingProfileFilePath = chosen->path;
    try {
        co_await state.saveConfig(state.appConfig().copyWith(changes));
    } catch (...) {
    }
}

} // namespace nuv
