#include "ui/main_window.h"

#include "shell/app_instance_lock.h"
#include "ui/app_theme.h"
#include "ui/document_area.h"
#include "ui/ui_kit.h"
#include "ui/workspace_actions.h"
#include "ui/workspace_frame.h"
#include "workspace/postprocessing_screen_state.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace nuv {

// The workspace below the bars: the document area and the parameters panel
// (or its rail) placed by the width available. It lies in a scroll area of
// its own that scrolls only when the window is too low for the document
// area and the panel's least height together.
class WorkspaceArea : public QWidget {
public:
    WorkspaceArea(PostprocessingScreenState &state, QWidget *parent = nullptr)
        : QWidget(parent)
        , state_(state)
    {
        setObjectName(QStringLiteral("workspaceArea"));
    }

    void setParts(QScrollArea *outer, PanelShell *document, PanelShell *parameters, QScrollArea *scroll,
                  ParametersPanel *panel, HiddenRail *rail)
    {
        outer_ = outer;
        document_ = document;
        parameters_ = parameters;
        scroll_ = scroll;
        panel_ = panel;
        rail_ = rail;
    }

    // Decided by the width of the window, whether a scroll bar shows or not.
    bool wide() const { return (outer_ ? outer_->width() : width()) >= MainWindow::kWideWidth; }

    QSize minimumSizeHint() const override { return QSize(0, least_); }

    void place()
    {
        if (!document_ || placing_)
            return;
        placing_ = true;
        const int w = width();
        const QMargins shell = parameters_->layout()->contentsMargins();
        // The panel's arrangement is chosen for the width left beside a
        // scroll bar, so that it fits whether the bar shows or not.
        const int scrollBar = scroll_->verticalScrollBar()->sizeHint().width();
        const int documentLeast = document_->minimumSizeHint().height();
        if (wide()) {
            constexpr int margin = 12;
            constexpr int gap = 10;
            constexpr int panelWidth = 308;
            const bool panelShown = state_.parametersPanelVisible();
            const int side = panelShown ? panelWidth : 52;
            panel_->arrange(true, panelWidth - shell.left() - shell.right() - scrollBar);
            showPanel(panelShown);
            const int sideLeast = panelShown ? parameters_->minimumSizeHint().height()
                                             : rail_->sizeHint().height() + 2 * PanelShell::kShadow;
            const int h = needHeight(2 * margin + std::max(documentLeast, sideLeast));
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
            const int inner = w - 2 * margin - shell.left() - shell.right();
            panel_->arrange(false, inner - scrollBar);
            showPanel(true);
            const int natural = panel_->naturalHeight(inner) + shell.top() + shell.bottom();
            const int panelLeast = std::min(natural, parameters_->minimumSizeHint().height());
            const int h = needHeight(2 * margin + gap + documentLeast + panelLeast);
            const int panelHeight =
                compactPanelHeight(natural, h - 2 * margin - gap, documentLeast, panelLeast);
            parameters_->setGeometry(margin, margin, w - 2 * margin, panelHeight);
            const int top = margin + panelHeight + gap;
            document_->setGeometry(margin, top, w - 2 * margin, std::max(0, h - top - margin));
        }
        placing_ = false;
    }

    // The height of the panel above the document area when both share the
    // available height: the whole panel where that leaves the document its
    // share, else the panel scrolls; at least kMinimumPanelHeight while the
    // document keeps the height it needs, and never below the panel's least.
    static int compactPanelHeight(int natural, int available, int documentLeast, int panelLeast)
    {
        const int documentWanted = std::max(documentLeast, int(available * MainWindow::kDocumentShare));
        int panel = std::min(natural, available - documentWanted);
        panel =
            std::max(panel, std::min({natural, MainWindow::kMinimumPanelHeight, available - documentLeast}));
        return std::max(panel, panelLeast);
    }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }

    bool event(QEvent *event) override
    {
        // A part's least size changed (a banner, the toolbar's rows).
        if (event->type() == QEvent::LayoutRequest)
            place();
        return QWidget::event(event);
    }

private:
    // Shows the panel or the rail in its place. The keyboard's focus on the
    // one that goes moves to the one that comes (the rail, or the panel's
    // collapse button in its header, or its first control where that button
    // is not offered) before the other is hidden: hiding a focused widget
    // would send the focus on to the window's next control.
    void showPanel(bool shown)
    {
        QWidget *focus = QApplication::focusWidget();
        QWidget *going = shown ? static_cast<QWidget *>(rail_) : parameters_;
        QWidget *coming = shown ? static_cast<QWidget *>(parameters_) : rail_;
        QWidget *focusTarget = shown ? panel_->keyboardEntry() : rail_;
        const bool carry = focus && going->isVisible() && (focus == going || going->isAncestorOf(focus));
        coming->setVisible(true);
        if (carry)
            focusTarget->setFocus(Qt::OtherFocusReason);
        going->setVisible(false);
    }

    // The height to lay out in: the area's own, or the least the parts
    // need, for which the outer scroll area then scrolls.
    int needHeight(int least)
    {
        if (least != least_) {
            least_ = least;
            updateGeometry();
        }
        return std::max(height(), least);
    }

    PostprocessingScreenState &state_;
    QScrollArea *outer_ = nullptr;
    PanelShell *document_ = nullptr;
    PanelShell *parameters_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    ParametersPanel *panel_ = nullptr;
    HiddenRail *rail_ = nullptr;
    int least_ = 0;
    bool placing_ = false;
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
    actions_ = new WorkspaceActions(state_, this);
    topBar_ = new TopBar(state_, *actions_, central);
    layout->addWidget(topBar_);
    layout->addWidget(new WoodBand(central));

    document_ = new DocumentArea(state_);
    parameters_ = new ParametersPanel(state_, *actions_);
    workspace_ = new WorkspaceArea(state_);
    workspaceScroll_ = plainScrollArea(workspace_, central);
    workspaceScroll_->setObjectName(QStringLiteral("workspaceScroll"));
    documentShell_ = new PanelShell(document_, workspace_);
    // The panel scrolls when the height it gets cannot show all of it.
    parametersScroll_ = plainScrollArea(parameters_);
    parametersScroll_->setObjectName(QStringLiteral("parametersScroll"));
    parametersScroll_->setMinimumHeight(kPanelViewportLeast);
    parametersShell_ = new PanelShell(parametersScroll_, workspace_);
    rail_ = new HiddenRail(workspace_);
    connect(rail_, &QAbstractButton::clicked, this, [this] { state_.setParametersPanelVisible(true); });
    workspace_->setParts(workspaceScroll_, documentShell_, parametersShell_, parametersScroll_, parameters_,
                         rail_);
    layout->addWidget(workspaceScroll_, 1);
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
    // Стоп on the top bar is switched off and hidden when the request ends,
    // and Qt would send the keyboard on it to the next control of the bar.
    // It goes to «Сформировать отчёт», which stands for the same request, or
    // where that is not to be had, to the connect button beside Стоп.
    ActionButton *stop = topBar_->stopButton();
    const bool stopHadKeyboard = focusWidget() == stop;
    actions_->refresh();
    topBar_->refresh();
    parameters_->refresh();
    document_->refresh();
    // What changed repaints itself; a repaint of the whole window on every
    // state update would cost each keystroke and each step of the search a
    // frame of its own.
    workspace_->place();
    if (stopHadKeyboard && !(stop->isVisible() && stop->isEnabled())) {
        ActionButton *generate = parameters_->mainButton();
        QWidget *next = generate->isVisible() && generate->isEnabled() ? static_cast<QWidget *>(generate)
                                                                       : topBar_->connectButton();
        next->setFocus(Qt::OtherFocusReason);
    }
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
