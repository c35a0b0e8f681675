#include "local_llm_server_manager.h"

#include "base/errors.h"
#include "base/event_waiter.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "llm/http_client.h"
#include "llm/openai_protocol.h"
#include "llm/text_lines.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>

#include <QCoro/QCoroTimer>

#include <deque>

namespace nuv {

namespace {

// Removes the type prefixes of a failure's text form, each as a whole.
QString cleanFailureText(QString text)
{
    for (const QLatin1String prefix :
         {QLatin1String("ProcessException: "), QLatin1String("Exception: "), QLatin1String("Bad state: ")}) {
        const qsizetype at = text.indexOf(prefix);
        if (at >= 0)
            text.remove(at, prefix.size());
    }
    return text;
}

HttpRequest apiRequest(const LlmServerConfig &config, const char *path, std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.url = QUrl(config.apiUrl() + QLatin1String(path));
    request.timeout = timeout;
    return request;
}

// Waits until the process is gone, asking at most once per pause; false when
// the limit passes first.
QCoro::Task<bool> waitUntilGone(std::shared_ptr<ServerProcessControl> control, qint64 processId,
                                std::chrono::milliseconds limit, LocalServerTimings timings)
{
    using namespace std::chrono;
    const QDeadlineTimer deadline(limit);
    for (;;) {
        auto remaining = deadline.remainingTimeAsDuration();
        if (remaining < microseconds(1))
            co_return false;
        const auto allowed = std::min(ceil<milliseconds>(remaining), timings.processCheck);
        if (!co_await control->isProcessRunning(processId, allowed))
            co_return true;
        remaining = deadline.remainingTimeAsDuration();
        if (remaining < microseconds(1))
            co_return false;
        co_await QCoro::sleepFor(std::min<nanoseconds>(remaining, timings.stopPollPause));
    }
}

} // namespace

// Output handling of one owned process: both streams cut into lines (CR LF,
// LF or a lone CR, so progress lines a console would overwrite arrive one by
// one), each line handed on.
struct LocalLlmServerManager::Session {
    QProcess *process = nullptr;
    EventCallback onEvent;
    ExitCallback onExit;
    LogLineCallback onLogLine;
    ByteLineSplitter out{ByteLineSplitter::LineEnds::AnyNewline};
    ByteLineSplitter err{ByteLineSplitter::LineEnds::AnyNewline};
    QList<QMetaObject::Connection> connections;
    bool released = false;

    void read(ByteLineSplitter &lines, QByteArray bytes)
    {
        lines.append(bytes);
        while (!released) {
            const std::optional<QByteArrayView> line = lines.nextLine();
            if (!line)
                return;
            deliver(line->toByteArray());
        }
    }

    // The end of the process: what is left of both streams, the unfinished
    // last lines included.
    void flush()
    {
        read(out, process->readAllStandardOutput());
        read(err, process->readAllStandardError());
        for (ByteLineSplitter *lines : {&out, &err}) {
            const QByteArray rest = lines->takeRest();
            if (!released)
                deliver(rest);
        }
    }

    // A line that is not valid UTF-8 is lost.
    void deliver(const QByteArray &bytes)
    {
        if (!isValidUtf8(bytes))
            return;
        const QString line = trimmedRight(QString::fromUtf8(bytes));
        if (line.isEmpty())
            return;
        if (onLogLine)
            onLogLine(line);
        if (const auto event = parseLocalServerLogEvent(line); event && onEvent && !released)
            onEvent(*event);
    }
};

// The turns of the calls that wait: one call runs, the others wait in the
// order they came. The turn passes straight to the next waiter, so a call
// made meanwhile cannot slip in before it.
struct LocalLlmServerManager::Turns {
    bool taken = false;
    std::deque<EventWaiter *> waiting;

    // Completes once the caller has the turn.
    static QCoro::Task<> take(std::shared_ptr<Turns> turns)
    {
        if (!turns->taken) {
            turns->taken = true;
            co_return;
        }
        EventWaiter waiter;
        turns->waiting.push_back(&waiter);
        co_await waiter.wait();
    }

    void handOn()
    {
        if (waiting.empty()) {
            taken = false;
            return;
        }
        EventWaiter *next = waiting.front();
        waiting.pop_front();
        next->wake(); // it resumes from the event loop, holding the turn
    }
};

LocalLlmServerManager::LocalLlmServerManager(QString runtimeDirectory, ProcessStarter startProcess,
                                             std::shared_ptr<ServerProcessControl> control,
                                             LocalServerTimings timings)
    : runtimeDirectory_(std::move(runtimeDirectory))
    , startProcess_(std::move(startProcess))
    , control_(std::move(control))
    , timings_(timings)
    , turns_(std::make_shared<Turns>())
{
}

LocalLlmServerManager::~LocalLlmServerManager()
{
    // The connections go with this object; the process object stays, so the
    // server keeps running (it deletes itself when it ends while we run).
    releaseOutput();
}

QCoro::Task<LocalServerStartResult> LocalLlmServerManager::start(LlmServerConfig config,
                                                                 EventCallback onEvent, ExitCallback onExit,
                                                                 LogLineCallback onLogLine)
{
    const QPointer<LocalLlmServerManager> self(this);
    const std::shared_ptr<Turns> turns = turns_;
    co_await Turns::take(turns);
    // The turn goes on when the call ends, however it ends.
    const auto handOn = qScopeGuard([turns] { turns->handOn(); });
    if (!self || process_ != nullptr)
        co_return LocalServerStartResult{false};
    if (co_await testApi(config))
        co_return LocalServerStartResult{false};
    if (!self)
        co_return LocalServerStartResult{false};
    if (co_await isAnyLlamaServerProcessRunning())
        throw Exception(QStringLiteral(
            "На компьютере уже найден процесс llama-server, но сервер по выбранному адресу недоступен."));
    if (!self)
        co_return LocalServerStartResult{false};
    const QString serverPath = resolvePath(config.serverPath);
    const QString modelPath = resolvePath(config.modelPath);
    if (!QFileInfo(serverPath).isFile())
        throw Exception(QStringLiteral("llama-server не найден: ") + serverPath);
    if (!QFileInfo(modelPath).isFile())
        throw Exception(QStringLiteral("GGUF-модель не найдена: ") + modelPath);
    QProcess *process = co_await startProcess_(serverPath, buildLocalServerArguments(config, modelPath),
                                               paths::dirname(serverPath));
    if (!self)
        co_return LocalServerStartResult{true}; // the manager is gone; the server runs on, detached
    const quint64 launch = ++launches_;
    process_ = process;
    launch_ = launch;
    launchConfig_ = config;
    stopping_ = false;
    bindOutput(process, std::move(onEvent), std::move(onExit), std::move(onLogLine));
    co_return LocalServerStartResult{true, launch};
}

bool LocalLlmServerManager::ownedProcessStartedWith(const LlmServerConfig &config) const
{
    return process_ != nullptr && startSameServer(launchConfig_, config);
}

bool LocalLlmServerManager::startSameServer(const LlmServerConfig &a, const LlmServerConfig &b) const
{
    return resolvePath(a.serverPath) == resolvePath(b.serverPath)
           && buildLocalServerArguments(a, resolvePath(a.modelPath))
                  == buildLocalServerArguments(b, resolvePath(b.modelPath));
}

void LocalLlmServerManager::bindOutput(QProcess *process, EventCallback onEvent, ExitCallback onExit,
                                       LogLineCallback onLogLine)
{
    auto session = std::make_shared<Session>();
    session->process = process;
    session->onEvent = std::move(onEvent);
    session->onExit = std::move(onExit);
    session->onLogLine = std::move(onLogLine);
    session_ = session;
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    session->connections = {
        connect(process, &QProcess::readyReadStandardOutput, this,
                [session] { session->read(session->out, session->process->readAllStandardOutput()); }),
        connect(process, &QProcess::readyReadStandardError, this,
                [session] { session->read(session->err, session->process->readAllStandardError()); }),
        // The end of the process is the end of the server; its exit code is
        // passed on (-1 when a signal ended it).
        connect(process, &QProcess::finished, this,
                [this, session](int exitCode, QProcess::ExitStatus status) {
                    session->flush();
                    onProcessEnded(session->process, session->onExit,
                                   status == QProcess::NormalExit ? exitCode : -1);
                }),
    };
    // Output that came, or an end that happened, before these connections.
    session->read(session->out, process->readAllStandardOutput());
    session->read(session->err, process->readAllStandardError());
    if (process->state() == QProcess::NotRunning) {
        QMetaObject::invokeMethod(
            this,
            [this, session] {
                session->flush();
                const bool normal = session->process->exitStatus() == QProcess::NormalExit;
                onProcessEnded(session->process, session->onExit, normal ? session->process->exitCode() : -1);
                session->process->deleteLater();
            },
            Qt::QueuedConnection);
    }
}

void LocalLlmServerManager::onProcessEnded(QProcess *process, const ExitCallback &onExit, int exitCode)
{
    if (process_ != process)
        return;
    process_ = nullptr;
    const ExitCallback callback = onExit; // releaseOutput drops the session that holds it
    releaseOutput();
    if (!stopping_ && callback)
        callback(exitCode);
}

void LocalLlmServerManager::releaseOutput()
{
    if (!session_)
        return;
    session_->released = true;
    for (const QMetaObject::Connection &connection : std::as_const(session_->connections))
        disconnect(connection);
    session_.reset();
}

QCoro::Task<bool> LocalLlmServerManager::testApi(LlmServerConfig config) const
{
    const LocalServerTimings timings = timings_;
    try {
        HttpClient client;
        co_await client.send(apiRequest(config, "/models", timings.apiTest));
        // Any HTTP answer tells that a server runs; the body is not waited
        // for.
        co_return client.status() >= 200 && client.status() < 500;
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<bool> LocalLlmServerManager::warmupModel(LlmServerConfig config) const
{
    const LocalServerTimings timings = timings_;
    try {
        QString model;
        {
            HttpClient client;
            HttpRequest request = apiRequest(config, "/models", timings.warmupModelList);
            request.timeoutScope = HttpRequest::TimeoutScope::WholeExchange;
            co_await client.send(std::move(request));
            if (client.status() != 200)
                co_return false;
            model = firstModelName(co_await client.readAll());
        }
        if (model.isEmpty())
            co_return false;
        HttpClient client;
        HttpRequest request = apiRequest(config, "/chat/completions", timings.warmupReply);
        request.method = "POST";
        request.setJsonBody(
            chatCompletionBody(model, {{"user", QStringLiteral("Ответь одним словом: готово")}}, 8, false));
        co_await client.send(std::move(request));
        co_return client.status() == 200; // decided on the head; the body is not waited for
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<LocalServerStopResult> LocalLlmServerManager::stop()
{
    return stopOwned(std::nullopt);
}

QCoro::Task<LocalServerStopResult> LocalLlmServerManager::stopLaunch(quint64 launch)
{
    return stopOwned(launch);
}

QCoro::Task<LocalServerStopResult> LocalLlmServerManager::stopOwned(std::optional<quint64> launch)
{
    const QPointer<LocalLlmServerManager> self(this);
    const std::shared_ptr<Turns> turns = turns_;
    co_await Turns::take(turns);
    // The turn goes on when the call ends, however it ends.
    const auto handOn = qScopeGuard([turns] { turns->handOn(); });
    if (!self)
        co_return LocalServerStopResult{false, false, std::nullopt};
    if (process_ == nullptr || (launch && *launch != launch_))
        co_return LocalServerStopResult{true, false, std::nullopt};
    const std::shared_ptr<ServerProcessControl> control = control_;
    const LocalServerTimings timings = timings_;
    QProcess *process = process_;
    // A process that has ended has no id (0): signalling 0 would reach our
    // whole process group.
    const qint64 processId = process->processId();
    stopping_ = true;
    LocalServerStopResult result;
    try {
        std::optional<QString> failure;
        bool gone = processId <= 0;
        if (!gone) {
            if (const auto error = control->sendSignal(processId, 15))
                failure = cleanFailureText(*error);
            gone = co_await waitUntilGone(control, processId, timings.terminateWait, timings);
        }
        if (!gone) {
            if (const auto error = control->sendSignal(processId, 9); error && !failure)
                failure = cleanFailureText(*error);
            result.forced = true;
            gone = co_await waitUntilGone(control, processId, timings.killWait, timings);
        }
        if (!self)
            co_return LocalServerStopResult{gone, result.forced, std::nullopt};
        if (gone && process_ == process) {
            process_ = nullptr;
            releaseOutput();
        }
        result.stopped = gone;
        if (!gone)
            result.error = failure.value_or(QStringLiteral("Процесс не завершился по таймауту."));
    } catch (const std::exception &error) {
        result.stopped = false;
        result.error = cleanFailureText(errorText(error));
    }
    if (self)
        stopping_ = false;
    co_return result;
}

void LocalLlmServerManager::terminateOwnedProcess()
{
    if (process_ == nullptr)
        return;
    stopping_ = true;
    QProcess *process = std::exchange(process_, nullptr);
    releaseOutput();
    if (const qint64 processId = process->processId(); processId > 0)
        control_->sendSignal(processId, 9);
    stopping_ = false;
}

QCoro::Task<bool> LocalLlmServerManager::isAnyLlamaServerProcessRunning() const
{
    const std::shared_ptr<ServerProcessControl> control = control_;
    try {
        co_return co_await control->isAnyServerRunning();
    } catch (...) {
    }
    co_return false;
}

QString LocalLlmServerManager::resolvePath(const QString &path) const
{
    if (paths::isAbsolute(path))
        return paths::normalize(path);
    return paths::normalize(paths::join({runtimeDirectory_, path}));
}

} // namespace nuv
