#include "ui/main_window.h"

#include "shell/app_instance_lock.h"
#include "workspace/postprocessing_screen_state.h"

#include <QCloseEvent>
#include <QLabel>

namespace nuv {

MainWindow::MainWindow(PostprocessingScreenState &state, QWidget *parent)
    : QMainWindow(parent)
    , state_(state)
{
    setWindowTitle(QString::fromUtf16(kMainWindowTitle));
    auto *body = new QLabel(this);
    body->setTextFormat(Qt::PlainText);
    body->setAlignment(Qt::AlignCenter);
    auto refresh = [this, body] {
        body->setText(state_.llmStatusText() + QStringLiteral("\n")
                      + QString::number(state_.sourceFiles().size()) + QStringLiteral(" файл(ов)"));
    };
    connect(&state_, &PostprocessingScreenState::changed, body, refresh);
    refresh();
    setCentralWidget(body);
    resize(1280, 800);
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (closeAllowed_) {
        event->accept();
        return;
    }
    event->ignore();
    if (closeHandler_)
        closeHandler_();
}

} // namespace nuv
