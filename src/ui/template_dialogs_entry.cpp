// Entry points of the report-template actions of the parameters panel: each
// runs the template actions of src/editors with the wizard's dialogs over
// the window. None fails: the actions show their failures in the dialogs or
// in the workspace's banner, and a failed save of the chosen template in the
// configuration is not shown.

#include "ui/dialog_entry_points.h"

#include "editors/template_actions.h"
#include "ui/template_dialogs.h"
#include "workspace/postprocessing_screen_state.h"

#include <QDebug>

namespace nuv {
namespace {

// Runs one action with the desktop's dialogs; nothing escapes it.
template <typename Action>
QCoro::Task<> runTemplateAction(QWidget *parent, PostprocessingScreenState &state, Action action)
{
    DesktopTemplateWizardPorts ports(parent);
    TemplateActions actions(state, ports);
    try {
        co_await action(actions);
    } catch (const std::exception &error) {
        qWarning() << "template action failed:" << error.what();
    } catch (...) {
        qWarning() << "template action failed";
    }
}

QCoro::Task<> help(TemplateActions &actions)
{
    co_await actions.showTemplateHelpDialog();
}

QCoro::Task<> add(TemplateActions &actions)
{
    co_await actions.addDocxTemplate();
}

QCoro::Task<> edit(TemplateActions &actions)
{
    co_await actions.editSelectedDocxTemplate();
}

QCoro::Task<> remove(TemplateActions &actions)
{
    co_await actions.deleteSelectedDocxTemplate();
}

} // namespace

QCoro::Task<> showTemplateHelpDialog(QWidget *parent, PostprocessingScreenState &state)
{
    co_await runTemplateAction(parent, state, help);
}

QCoro::Task<> addDocxTemplate(QWidget *parent, PostprocessingScreenState &state)
{
    co_await runTemplateAction(parent, state, add);
}

QCoro::Task<> editSelectedDocxTemplate(QWidget *parent, PostprocessingScreenState &state)
{
    co_await runTemplateAction(parent, state, edit);
}

QCoro::Task<> deleteSelectedDocxTemplate(QWidget *parent, PostprocessingScreenState &state)
{
    co_await runTemplateAction(parent, state, remove);
}

QCoro::Task<> selectDocxTemplate(QWidget *parent, PostprocessingScreenState &state, QString path)
{
    DesktopTemplateWizardPorts ports(parent);
    TemplateActions actions(state, ports);
    std::optional<QString> chosen = std::move(path);
    try {
        co_await actions.selectDocxTemplate(std::move(chosen));
    } catch (...) {
        // The selection stands; only remembering it failed.
    }
}

} // namespace nuv
