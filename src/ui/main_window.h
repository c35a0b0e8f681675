#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <functional>

class QScrollArea;

namespace nuv {

class BottomActionBar;
class DocumentArea;
class HiddenRail;
class PanelShell;
class ParametersPanel;
class PostprocessingScreenState;
class TopBar;
class WorkspaceActions;
class WorkspaceArea;

// The application's main window, titled "NUV_vudozorad" (later starts find
// the running instance by this title): the top bar, the decorative band, the
// workspace laid out by its width and the bottom bar. Every close request
// goes to the close handler until allowClose() lets the next one through.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(PostprocessingScreenState &state, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    void allowClose() { closeAllowed_ = true; }
    bool closeAllowed() const { return closeAllowed_; }

    PostprocessingScreenState &state() const { return state_; }

    // From this width of the workspace on, the parameters panel stands
    // beside the document area; below it, above it.
    static constexpr int kWideWidth = 980;
    bool wideLayout() const;
    // Above the document area the panel leaves the document at least this
    // share of the height, and scrolls when it needs more; it keeps at
    // least kMinimumPanelHeight while the document has what it needs.
    static constexpr double kDocumentShare = 0.5;
    static constexpr int kMinimumPanelHeight = 120;
    // The least height of the panel's scrolled view (its header shows).
    static constexpr int kPanelViewportLeast = 36;

    // Generate, stop, settings and help, shared by the buttons.
    WorkspaceActions *actions() const { return actions_; }
    TopBar *topBar() const { return topBar_; }
    DocumentArea *documentArea() const { return document_; }
    ParametersPanel *parametersPanel() const { return parameters_; }
    QScrollArea *parametersScroll() const { return parametersScroll_; }
    PanelShell *parametersShell() const { return parametersShell_; }
    PanelShell *documentShell() const { return documentShell_; }
    QScrollArea *workspaceScroll() const { return workspaceScroll_; }
    HiddenRail *parametersRail() const { return rail_; }
    BottomActionBar *bottomBar() const { return bottom_; }

    // Follows the state at once.
    void refresh();
    // Follows the state: at once, but while a report streams at most once a
    // frame (it brings hundreds of state updates a second).
    void scheduleRefresh();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    PostprocessingScreenState &state_;
    std::function<void()> closeHandler_;
    bool closeAllowed_ = false;
    WorkspaceActions *actions_;
    TopBar *topBar_;
    QScrollArea *workspaceScroll_;
    WorkspaceArea *workspace_;
    DocumentArea *document_;
    PanelShell *documentShell_;
    ParametersPanel *parameters_;
    QScrollArea *parametersScroll_;
    PanelShell *parametersShell_;
    HiddenRail *rail_;
    BottomActionBar *bottom_;
    QTimer refreshTimer_;
    QElapsedTimer sinceRefresh_;
};

} // namespace nuv
