// The settings dialog's entry point (a placeholder until the dialog exists).

#include "ui/dialog_entry_points.h"

#include "workspace/postprocessing_screen_state.h"

namespace nuv {

QCoro::Task<> openSettingsDialog(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

} // namespace nuv
