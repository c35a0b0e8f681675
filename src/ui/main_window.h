#pragma once

#include <QMainWindow>

#include <functional>

namespace nuv {

class PostprocessingScreenState;

// The application's main window, titled "NUV_vudozorad" (later starts find
// the running instance by this title). Every close request goes to the close
// handler until allowClose() lets the next one through.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(PostprocessingScreenState &state, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    void allowClose() { closeAllowed_ = true; }
    bool closeAllowed() const { return closeAllowed_; }

    PostprocessingScreenState &state() const { return state_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    PostprocessingScreenState &state_;
    std::function<void()> closeHandler_;
    bool closeAllowed_ = false;
};

} // namespace nuv
