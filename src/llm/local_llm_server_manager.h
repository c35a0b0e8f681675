#pragma once

#include "llm/server_processes.h"
#include "model/app_config.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace nuv {

enum class LocalServerLogEventKind { download, model, tensors, vram, listening };

// Progress of the local server's start, read from one of its output lines.
struct LocalServerLogEvent {
    LocalServerLogEventKind kind = LocalServerLogEventKind::model;
    std::optional<double> percent{}; // download only
    std::optional<qint64> loaded{};  // tensors only
    std::optional<qint64> total{};   // tensors only
    std::optional<double> vramGb{};  // vram only

    bool operator==(const LocalServerLogEvent &) const = default;
};

struct LocalServerStartResult {
    bool started = false; // false: a process is already owned, or a server already answers
    quint64 launch = 0;   // the number of the process this call started; 0 when it started none
};

struct LocalServerStopResult {
    bool stopped = false; // the owned process is gone
    bool forced = false;  // the kill signal was needed
    std::optional<QString> error;
};

// The command-line arguments of llama-server, also shown by the settings:
// 23 items, and "-cmoe" as the 24th with MoE offload on. Only the model path,
// host, port, context size and MoE offload come from the configuration; the
// other values are fixed.
QStringList buildLocalServerArguments(const LlmServerConfig &config, const QString &modelPath);

// The progress event of one output line, or none.
std::optional<LocalServerLogEvent> parseLocalServerLogEvent(const QString &line);

// Waits of the manager.
struct LocalServerTimings {
    std::chrono::milliseconds apiTest{std::chrono::seconds(3)};             // reply head of the API test
    std::chrono::milliseconds warmupModelList{std::chrono::seconds(15)};    // the whole model list
    std::chrono::milliseconds warmupReply{std::chrono::seconds(180)};       // reply head of the warm-up
    std::chrono::milliseconds terminateWait{std::chrono::seconds(3)};       // after signal 15
    std::chrono::milliseconds killWait{std::chrono::seconds(1)};            // after signal 9
    std::chrono::milliseconds processCheck{std::chrono::milliseconds(500)}; // one "does it run" check
    std::chrono::milliseconds stopPollPause{std::chrono::milliseconds(150)};
};

// Runs the local llama-server: starts it detached with its command line,
// turns its output into progress events, tests and warms up its API, and
// stops the process it started. A server that already answers at the
// configured address is used without being owned and is never stopped.
// Everything runs on the event loop of the thread that owns the manager.
//
// The calls that wait, start and stop, take turns in the order they were
// made: a second start waits until the first has launched its process (and
// then finds it owned), and a start made while a stop runs waits until the
// stopped process is gone.
class LocalLlmServerManager : public QObject {
public:
    using EventCallback = std::function<void(const LocalServerLogEvent &)>;
    using ExitCallback = std::function<void(int exitCode)>;
    using LogLineCallback = std::function<void(const QString &line)>;

    explicit LocalLlmServerManager(
        QString runtimeDirectory, ProcessStarter startProcess = startDetachedProcess,
        std::shared_ptr<ServerProcessControl> control = defaultServerProcessControl(),
        LocalServerTimings timings = {});
    // An owned server keeps running: it was started detached.
    ~LocalLlmServerManager() override;

    bool hasOwnedProcess() const { return process_ != nullptr; }
    // Whether the owned process was started as this configuration would
    // start it: the same program with the same command line. Settings that
    // do not reach the command line (threads, stop at exit) do not count.
    bool ownedProcessStartedWith(const LlmServerConfig &config) const;
    // Whether the two configurations start the server the same way.
    bool startSameServer(const LlmServerConfig &a, const LlmServerConfig &b) const;

    // Starts the server unless one is owned or already answers. onLogLine
    // gets every non-empty output line without its trailing white space,
    // onEvent the progress events, onExit the exit code when the owned server
    // ends by itself (-1 when it was ended by a signal). Fails with the
    // Russian reason when another llama-server runs, a file is missing or the
    // program cannot start.
    QCoro::Task<LocalServerStartResult> start(LlmServerConfig config, EventCallback onEvent,
                                              ExitCallback onExit, LogLineCallback onLogLine);

    // Whether the server's API answers at all (any status from 200 to 499).
    QCoro::Task<bool> testApi(LlmServerConfig config) const;

    // One tiny chat completion with the server's first model.
    QCoro::Task<bool> warmupModel(LlmServerConfig config) const;

    // Signal 15, then signal 9 when the process is still there after the
    // terminate wait. onExit is not called.
    QCoro::Task<LocalServerStopResult> stop();
    // The same for the process of one launch (LocalServerStartResult::launch)
    // only: when another process is owned, or none, it is left alone and the
    // answer is stopped.
    QCoro::Task<LocalServerStopResult> stopLaunch(quint64 launch);

    // Kills the owned process at once and forgets it (application exit);
    // waits for nothing, calls no callback.
    void terminateOwnedProcess();

    QCoro::Task<bool> isAnyLlamaServerProcessRunning() const;

    // A relative path is taken from the runtime folder; the result is
    // normalised.
    QString resolvePath(const QString &path) const;

private:
    struct Session;
    struct Turns;

    QCoro::Task<LocalServerStopResult> stopOwned(std::optional<quint64> launch);

    void bindOutput(QProcess *process, EventCallback onEvent, ExitCallback onExit, LogLineCallback onLogLine);
    void onProcessEnded(QProcess *process, const ExitCallback &onExit, int exitCode);
    void releaseOutput();

    QString runtimeDirectory_;
    ProcessStarter startProcess_;
    std::shared_ptr<ServerProcessControl> control_;
    LocalServerTimings timings_;
    QProcess *process_ = nullptr;
    quint64 launch_ = 0;           // the launch that started process_
    LlmServerConfig launchConfig_; // the configuration process_ was started with
    quint64 launches_ = 0;
    std::shared_ptr<Session> session_; // the owned process's output handling
    std::shared_ptr<Turns> turns_;
    bool stopping_ = false;
};

} // namespace nuv
