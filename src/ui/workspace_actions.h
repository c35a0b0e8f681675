#pragma once

// The commands of the workspace that buttons share: generate the report,
// stop it, open the settings and the help. The top bar's and the panel's
// buttons run these actions and follow whether they are enabled; tests
// trigger them as the buttons do. They carry no keyboard shortcut (the
// application defines none of its own): the buttons are reached with Tab
// and pressed with Space or Enter.

#include <QObject>

class QAction;
class QWidget;

namespace nuv {

class PostprocessingScreenState;

class WorkspaceActions : public QObject {
    Q_OBJECT

public:
    // window: the window the dialogs belong to (also the actions' owner).
    WorkspaceActions(PostprocessingScreenState &state, QWidget *window);

    // "Сформировать отчёт": enabled when a request can start.
    QAction *generate() const { return generate_; }
    // "Стоп": enabled while a request runs or waits for its connection.
    QAction *stop() const { return stop_; }
    // "Настройки" and "Справка": always enabled.
    QAction *settings() const { return settings_; }
    QAction *help() const { return help_; }

    // Follows the state.
    void refresh();

private:
    PostprocessingScreenState &state_;
    QWidget *window_;
    QAction *generate_;
    QAction *stop_;
    QAction *settings_;
    QAction *help_;
};

} // namespace nuv
