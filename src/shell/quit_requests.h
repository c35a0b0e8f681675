#pragma once

#include <QObject>

#include <chrono>
#include <memory>

namespace nuv {

// Requests from outside the program to end it, which would otherwise end it
// on the spot: on Linux the signals SIGTERM (kill, the end of the session),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal or the session went
// away); on Windows the end of the session (WM_ENDSESSION, once every
// program has agreed to it), seen by any window of the program. Each one is
// announced by quitRequested() on the thread of the event loop, so the
// program can end the way it does when its window is closed. On Windows the
// signal comes while the message is being handled: the session ends the
// process as soon as that returns.
//
// One watcher at a time, made on the thread of the event loop. While it
// exists the program handles those signals itself; its end brings back the
// handling it replaced.
class QuitRequestWatcher : public QObject {
    Q_OBJECT

public:
    explicit QuitRequestWatcher(QObject *parent = nullptr);
    ~QuitRequestWatcher() override;

signals:
    void quitRequested();

private:
    class Platform;
    std::unique_ptr<Platform> platform_;
};

// Ends the process with the exit code once the limit has passed, whatever
// its main thread is doing by then: for the end of the program after its
// event loop, where no timer runs any more, so that no wait and no
// destructor can keep a closed program alive. A thread of its own sleeps
// out the limit; a program that ends first takes it along.
void endProcessAfter(std::chrono::milliseconds limit, int exitCode);

} // namespace nuv
