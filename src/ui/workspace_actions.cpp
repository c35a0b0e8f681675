/*
 * Builds the four shared commands as QAction objects and sends each trigger on: generate and stop
 * go to the screen state, settings and help open a dialog over the window. The enabled flags of
 * generate and stop are computed from the state in refresh, so refresh has to run after a change
 * of state for the attached buttons to follow it.
 */
#include "ui/workspace_actions.h"

#include "ui/app_theme.h"
#include "ui/dialog_entry_points.h"
#include "ui/icons.h"
#include "workspace/postprocessing_screen_state.h"

#include <QAction>
#include <QWidget>

namespace nuv {

namespace {

QAction *makeAction(const QString &text, const char *objectName, QObject *parent)
{
    auto *action = new QAction(text, parent);
    action->setObjectName(QLatin1String(objectName));
    action->setToolTip(text);
    return action;
}

} // namespace

WorkspaceActions::WorkspaceActions(PostprocessingScreenState &state, QWidget *window)
    : QObject(window)
    , state_(state)
    , window_(window)
    , generate_(makeAction(QStringLiteral("Сформировать отчёт"), "generateAction", this))
    , stop_(makeAction(QStringLiteral("Стоп"), "stopAction", this))
    , settings_(makeAction(QStringLiteral("Настройки"), "settingsAction", this))
    , help_(makeAction(QStringLiteral("Справка"), "helpAction", this))
{
    settings_->setIcon(makeIcon(Icon::settings, theme::barText()));
    help_->setIcon(makeIcon(Icon::helpOutline, theme::barText()));
    connect(generate_, &QAction::triggered, this, [this] { state_.startGeneration(); });
    connect(stop_, &QAction::triggered, this, [this] { state_.stopGeneration(); });
    connect(settings_, &QAction::triggered, this, [this] { openSettingsDialog(window_, state_); });
    connect(help_, &QAction::triggered, this, [this] { openHelpDialog(window_, state_); });
    refresh();
}

void WorkspaceActions::refresh()
{
    // A request that waits for its connection can be stopped as well.
    const bool running = state_.reportUnderWay();
    // While a request is under way this is off whatever the block reason says; otherwise the mere
    // presence of a reason turns it off.
    generate_->setEnabled(!running && !state_.readinessBlockReason());
    stop_->setEnabled(running);
}

} // namespace nuv
