#include "shell/quit_requests.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>

#include <windows.h>
#else
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <sys/socket.h>
#include <unistd.h>
#endif

namespace nuv {

#ifdef Q_OS_WIN

// Every message of the program's windows passes the native event filters
// before Qt handles it; the session's end is taken from the first window that
// gets it.
class QuitRequestWatcher::Platform : public QAbstractNativeEventFilter {
public:
    explicit Platform(QuitRequestWatcher *owner)
        : owner_(owner)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~Platform() override
    {
        if (QCoreApplication *application = QCoreApplication::instance())
            application->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        // WM_QUERYENDSESSION only asks, and the session may go on; a
        // WM_ENDSESSION with wParam FALSE says that it does.
        if (msg->message == WM_ENDSESSION && msg->wParam != 0 && !ended_) {
            ended_ = true;
            emit owner_->quitRequested();
        }
        return false; // Qt answers the message as before
    }

private:
    QuitRequestWatcher *owner_;
    bool ended_ = false;
};

#else

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the watcher's socket pair, for the signal handler.
std::atomic<int> signalWriteEnd{-1};

// Only what a signal handler may do: one write, errno kept.
void onQuitSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

// The handler writes a byte into a socket pair; the event loop reads it.
class QuitRequestWatcher::Platform {
public:
    explicit Platform(QuitRequestWatcher *owner)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends_) != 0) {
            ends_[0] = ends_[1] = -1;
            return; // the signals keep their handling
        }
        signalWriteEnd.store(ends_[1]);
        notifier_ = std::make_unique<QSocketNotifier>(ends_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, owner, [this, owner] {
            char bytes[64];
            while (::read(ends_[0], bytes, sizeof bytes) > 0) {
            }
            emit owner->quitRequested();
        });
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
            ::sigaction(kQuitSignals[i], nullptr, &previous_[i]);
            // A signal the program was started to ignore (nohup) stays
            // ignored.
            if (previous_[i].sa_handler != SIG_IGN)
                ::sigaction(kQuitSignals[i], &action, nullptr);
        }
    }

    ~Platform()
    {
        if (ends_[0] < 0)
            return;
        for (std::size_t i = 0; i < std::size(kQuitSignals); ++i)
            ::sigaction(kQuitSignals[i], &previous_[i], nullptr);
        signalWriteEnd.store(-1);
        notifier_.reset();
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

private:
    int ends_[2] = {-1, -1};
    struct sigaction previous_[std::size(kQuitSignals)]{};
    std::unique_ptr<QSocketNotifier> notifier_;
};

#endif

QuitRequestWatcher::QuitRequestWatcher(QObject *parent)
    : QObject(parent)
    , platform_(std::make_unique<Platform>(this))
{
}

QuitRequestWatcher::~QuitRequestWatcher() = default;

void endProcessAfter(std::chrono::milliseconds limit, int exitCode)
{
    std::thread([limit, exitCode] {
        std::this_thread::sleep_for(limit);
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }).detach();
}

} // namespace nuv
