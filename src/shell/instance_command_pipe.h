#pragma once

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace nuv {

// The transcript named on the command line (the arguments without the
// program itself), normalised; none when there is none. The first of
// "--open <path>", "--open=<path>" or an argument ending in ".nuv" decides,
// even when its path is not a transcript. A lone trailing "--open" is passed
// over. "--open" is case-sensitive, the extension is not.
std::optional<QString> transcriptPathFromArguments(const QStringList &arguments);

// "NUV.Postprocessor.Commands.v1." and the user name with every character
// other than A-Z, a-z, 0-9, "_", "." and "-" replaced by "_" (per UTF-16
// code unit); "default" for a user name that is not set.
QString commandPipeBaseName(const std::optional<QString> &userName);

// What the server makes of one request: the JSON object {"version": 1,
// "action": "shutdown"} or {"version": 1, "action": "open_transcript",
// "path": <a path ending in .nuv>}, strictly UTF-8. Anything else is
// refused. The path need not name a readable file: the workspace reads it
// and tells the operator why it cannot.
struct PipeRequestOutcome {
    bool accepted = false;
    bool shutdown = false;
    std::optional<QString> transcriptPath; // normalised, for an accepted open
};
PipeRequestOutcome evaluatePipeRequest(QByteArrayView request);

using namespace std::chrono_literals;

// Waits of the command pipe with their product values; tests shorten them.
inline constexpr std::chrono::milliseconds kPipeReadyWait = 3s;
inline constexpr std::chrono::milliseconds kOpenTranscriptLimit = 5s;
inline constexpr std::chrono::milliseconds kShutdownLimit = 1500ms;
inline constexpr std::chrono::milliseconds kPipeConnectAttempt = 250ms;
inline constexpr std::chrono::milliseconds kPipeRetryPause = 100ms;
inline constexpr std::chrono::milliseconds kServerReadLimit = 2s;
inline constexpr std::chrono::milliseconds kServerStopWait = 500ms;

struct CommandPipeTimings {
    std::chrono::milliseconds readyWait = kPipeReadyWait; // start(): the server's ready signal
    std::chrono::milliseconds openTranscriptLimit = kOpenTranscriptLimit; // whole sendOpenTranscript exchange
    std::chrono::milliseconds shutdownLimit = kShutdownLimit;             // whole sendShutdown exchange
    std::chrono::milliseconds connectAttempt = kPipeConnectAttempt;       // one wait for a free instance
    std::chrono::milliseconds retryPause = kPipeRetryPause;               // pause between connect attempts
    std::chrono::milliseconds serverReadLimit = kServerReadLimit; // a client's request, and its hang-up
    std::chrono::milliseconds serverStopWait = kServerStopWait;   // dispose(): the server thread's end
};

// The running instance's end of the command pipe through which later starts
// hand over transcripts. The server runs on a thread of its own and reaches
// this object (on the UI thread) only through queued calls: first the ready
// signal, then one normalised path per accepted request, emitted as
// commands().
class InstanceCommandPipe : public QObject {
    Q_OBJECT

public:
    explicit InstanceCommandPipe(CommandPipeTimings timings = {}, QObject *parent = nullptr);
    ~InstanceCommandPipe() override;

    // The pipe of the current user (USERNAME): "\\.\pipe\<base name>" on
    // Windows, a socket in the private runtime folder elsewhere (empty when
    // that folder cannot be used). Computed anew at each call.
    static QString pipeName();

    // Hands a transcript to the running instance, blocking for at most the
    // open limit; a relative path is taken from the current folder and sent
    // absolute. False without touching the pipe for a path that does not end
    // in ".nuv", and false when the instance does not accept it. A missing
    // file, a folder or a FIFO is sent: the instance says why it refuses it.
    static bool sendOpenTranscript(const QString &path, const CommandPipeTimings &timings = {});
    // Asks the server to stop, blocking for at most the shutdown limit.
    static bool sendShutdown(const CommandPipeTimings &timings = {});

    // Starts the server thread (once) and waits for its ready signal; throws
    // Exception when it does not come in time (the thread is left running).
    QCoro::Task<> start();

    // Stops the server (shutdown request, then the stop signal), lets its
    // thread go and emits nothing more. Blocks for at most the shutdown limit
    // and the stop wait.
    void dispose();

signals:
    void commands(const QString &transcriptPath);
    void serverReady();

private:
    struct Worker;

    void receive(const QString &message);

    CommandPipeTimings timings_;
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
    std::future<void> threadEnded_;
    bool ready_ = false;
    bool disposed_ = false;
};

} // namespace nuv
