#include "ui/main_window.h"

#include "shell/app_instance_lock.h"
#include "ui/app_theme.h"
#include "ui/document_area.h"
#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"
#include "workspace/postprocessing_screen_state.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace nuv {

// The workspace below the bars: the document area and the parameters panel
// (or its rail) placed by the width available.
class WorkspaceArea : public QWidget {
public:
    WorkspaceArea(PostprocessingScreenState &state, QWidget *parent)
        : QWidget(parent)
        , state_(state)
    {
        setObjectName(QStringLiteral("workspaceArea"));
    }

    void setParts(PanelShell *document, PanelShell *parameters, ParametersPanel *panel, HiddenRail *rail)
    {
        document_ = document;
        parameters_ = parameters;
        panel_ = panel;
        rail_ = rail;
    }

    bool wide() const { return width() >= MainWindow::kWideWidth; }

    void place()
    {
        if (!document_)
            return;
        const int w = width();
        const int h = height();
        if (wide()) {
            constexpr int margin = 12;
            constexpr int gap = 10;
            constexpr int panelWidth = 308;
            const bool panelShown = state_.parametersPanelVisible();
            const int side = panelShown ? panelWidth : 52;
            panel_->setFillHeight(true);
            parameters_->setVisible(panelShown);
            rail_->setVisible(!panelShown);
            const QRect inner(margin, margin, w - 2 * margin, h - 2 * margin);
            document_->setGeometry(inner.left(), inner.top(), std::max(0, inner.width() - gap - side),
                                   inner.height());
            const QRect sideRect(inner.right() + 1 - side, inner.top(), side, inner.height());
            if (panelShown)
                parameters_->setGeometry(sideRect);
            else
                rail_->setGeometry(sideRect.adjusted(0, PanelShell::kShadow, 0, -PanelShell::kShadow));
        } else {
            constexpr int margin = 8;
            constexpr int gap = 8;
            panel_->setFillHeight(false);
            parameters_->show();
            rail_->hide();
            const int panelHeight = std::min(parameters_->heightForWidth(w - 2 * margin) > 0
                                                 ? parameters_->heightForWidth(w - 2 * margin)
                                                 : parameters_->sizeHint().height(),
                                             std::max(120, h - 2 * margin - gap - 220));
            parameters_->setGeometry(margin, margin, w - 2 * margin, panelHeight);
            const int top = margin + panelHeight + gap;
            document_->setGeometry(margin, top, w - 2 * margin, std::max(0, h - top - margin));
        }
    }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }

private:
    PostprocessingScreenState &state_;
    PanelShell *document_ = nullptr;
    PanelShell *parameters_ = nullptr;
    ParametersPanel *panel_ = nullptr;
    HiddenRail *rail_ = nullptr;
};

MainWindow::MainWindow(PostprocessingScreenState &state, QWidget *parent)
    : QMainWindow(parent)
    , state_(state)
{
    setWindowTitle(QString::fromUtf16(kMainWindowTitle));
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("mainContent"));
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    topBar_ = new TopBar(state_, central);
    layout->addWidget(topBar_);
    layout->addWidget(new WoodBand(central));

    document_ = new DocumentArea(state_);
    parameters_ = new ParametersPanel(state_);
    workspace_ = new WorkspaceArea(state_, central);
    documentShell_ = new PanelShell(document_, workspace_);
    parametersShell_ = new PanelShell(parameters_, workspace_);
    rail_ = new HiddenRail(workspace_);
    connect(rail_, &QAbstractButton::clicked, this, [this] { state_.setParametersPanelVisible(true); });
    workspace_->setParts(documentShell_, parametersShell_, parameters_, rail_);
    layout->addWidget(workspace_, 1);
    bottom_ = new BottomActionBar(central);
    layout->addWidget(bottom_);
    setCentralWidget(central);

    refreshTimer_.setSingleShot(true);
    connect(&refreshTimer_, &QTimer::timeout, this, &MainWindow::refresh);
    connect(&state_, &PostprocessingScreenState::changed, this, &MainWindow::scheduleRefresh);
    resize(1280, 800);
    setMinimumSize(560, 520);
    refresh();
}

MainWindow::~MainWindow() = default;

bool MainWindow::wideLayout() const
{
    return workspace_->wide();
}

void MainWindow::scheduleRefresh()
{
    constexpr qint64 kFrameMs = 16;
    // Outside a request every update is shown at once.
    if (!state_.generating()) {
        refresh();
        return;
    }
    if (refreshTimer_.isActive())
        return;
    const qint64 since = sinceRefresh_.isValid() ? sinceRefresh_.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        refresh();
    else
        refreshTimer_.start(int(kFrameMs - since));
}

void MainWindow::refresh()
{
    refreshTimer_.stop();
    sinceRefresh_.restart();
    topBar_->refresh();
    parameters_->refresh();
    document_->refresh();
    workspace_->place();
    topBar_->update();
    workspace_->update();
}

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
