#pragma once

// The real main window over a real workspace state, as the benchmarks that
// measure the window set it up: a temporary HOME (the configuration and the
// profiles go there), an in-memory secure store, and the desktop ports with
// only the Documents folder and the capability check answered at once. And
// the event loop run while waiting.
//
//   bench::Workspace workspace;                   // 1280 x 800, not shown yet
//   workspace.show();
//   workspace.state->initState(std::nullopt);
//   bench::waitUntil([&] { return workspace.state->initialized(); });

#include "model/secret_store.h"
#include "ui/desktop_ports.h"
#include "ui/main_window.h"
#include "workspace/postprocessing_screen_state.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace nuv::bench {

class BenchPorts : public DesktopWorkspacePorts {
public:
    QCoro::Task<std::optional<QString>> documentsDirectory() override { co_return QDir::tempPath(); }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        co_return std::nullopt;
    }
};

// The window over its state, with ports of the type given (BenchPorts or a
// kind of it).
template <typename Ports> struct BasicWorkspace {
    QTemporaryDir home;
    InMemorySecretStore secrets;
    Ports ports;
    std::unique_ptr<PostprocessingScreenState> state;
    std::unique_ptr<MainWindow> window;

    explicit BasicWorkspace(QSize size = QSize(1280, 800))
    {
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("APPDATA");
        qunsetenv("USERPROFILE");
        WorkspaceServices services;
        services.secretStore = &secrets;
        services.runtimeDirectory = home.path();
        state = std::make_unique<PostprocessingScreenState>(std::move(services), ports);
        window = std::make_unique<MainWindow>(*state);
        ports.setWindow(window.get());
        window->resize(size);
    }

    // Shows the window; false when it was not exposed within 5 s.
    bool show()
    {
        window->show();
        return QTest::qWaitForWindowExposed(window.get(), 5000);
    }
};

using Workspace = BasicWorkspace<BenchPorts>;

// Runs the event loop until the condition holds or the limit has passed;
// whether it holds.
inline bool waitUntil(const std::function<bool()> &condition, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limitMs)
        QApplication::processEvents(QEventLoop::AllEvents, 2);
    return condition();
}

// Runs the event loop for `ms` milliseconds.
inline void runEvents(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 2);
}

} // namespace nuv::bench
