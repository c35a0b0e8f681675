#include "instance_command_pipe.h"

#include "base/app_json.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "shell/native/command_pipe_transport.h"

#include <QDir>
#include <QPointer>
#include <QStringDecoder>

#include <QCoro/QCoroSignal>

#include <mutex>

namespace nuv {
namespace {

const QString kReadyMessage = QStringLiteral("__ready__");
const QString kOpenOption = QStringLiteral("--open");
const QString kOpenOptionWithValue = QStringLiteral("--open=");
const QString kTranscriptExtension = QStringLiteral(".nuv");

bool hasTranscriptExtension(const QString &path)
{
    return toLowerFull(path).endsWith(kTranscriptExtension);
}

std::optional<QString> normalizeTranscriptArgument(const QString &argument)
{
    const QString text = trimmed(argument);
    if (text.isEmpty() || !hasTranscriptExtension(text))
        return std::nullopt;
    return paths::normalize(text);
}

bool isStrictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

bool sendCommand(const OrderedJson &request, std::chrono::milliseconds limit,
                 const CommandPipeTimings &timings)
{
    const std::string bytes = request.dump();
    const QString endpoint = InstanceCommandPipe::pipeName();
    if (bytes.empty() || bytes.size() > native::kMaxPipeRequestBytes || endpoint.isEmpty())
        return false;
    const auto answer = native::exchangePipeRequest(endpoint.toStdString(), bytes, limit,
                                                    {timings.connectAttempt, timings.retryPause});
    return answer == 1;
}

} // namespace

std::optional<QString> transcriptPathFromArguments(const QStringList &arguments)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString argument = trimmed(arguments.at(i));
        if (argument == kOpenOption) {
            if (i + 1 < arguments.size())
                return normalizeTranscriptArgument(arguments.at(i + 1));
            continue;
        }
        if (argument.startsWith(kOpenOptionWithValue))
            return normalizeTranscriptArgument(argument.mid(kOpenOptionWithValue.size()));
        if (hasTranscriptExtension(argument))
            return normalizeTranscriptArgument(argument);
    }
    return std::nullopt;
}

QString commandPipeBaseName(const std::optional<QString> &userName)
{
    QString user = userName.value_or(QStringLiteral("default"));
    for (QChar &c : user) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
                          || u == u'_' || u == u'.' || u == u'-';
        if (!kept)
            c = u'_';
    }
    return QStringLiteral("NUV.Postprocessor.Commands.v1.") + user;
}

PipeRequestOutcome evaluatePipeRequest(QByteArrayView request)
{
    PipeRequestOutcome outcome;
    if (!isStrictUtf8(request))
        return outcome;
    const auto json = parseJson(std::string_view(request.data(), static_cast<std::size_t>(request.size())));
    if (!json || !json->is_object())
        return outcome;
    const OrderedJson *version = jsonMember(*json, "version");
    if (version == nullptr || !version->is_number() || *version != 1)
        return outcome;

    const QString action = jsonMemberAsText(*json, "action").value_or(QString());
    if (action == QStringLiteral("shutdown")) {
        outcome.accepted = true;
        outcome.shutdown = true;
    } else if (action == QStringLiteral("open_transcript")) {
        // Whether the path can be read is for the workspace to find out and
        // tell the operator, as for a transcript opened there.
        const QString path = trimmed(jsonMemberAsText(*json, "path").value_or(QString()));
        if (hasTranscriptExtension(path)) {
            outcome.accepted = true;
            outcome.transcriptPath = paths::normalize(path);
        }
    }
    return outcome;
}

// What the server thread shares with the UI thread: the server (for the stop
// signal) and the address for its messages, cleared at disposal under the
// lock so that nothing is posted to a pipe object that has gone.
struct InstanceCommandPipe::Worker {
    Worker(const std::string &endpoint, std::chrono::milliseconds readLimit)
        : server(endpoint, readLimit)
    {
    }

    void post(const QString &message)
    {
        const std::lock_guard lock(mutex);
        if (receiver != nullptr)
            QMetaObject::invokeMethod(
                receiver, [target = receiver, message] { target->receive(message); }, Qt::QueuedConnection);
    }

    void closeMailbox()
    {
        const std::lock_guard lock(mutex);
        receiver = nullptr;
    }

    native::PipeServer server;
    std::mutex mutex;
    InstanceCommandPipe *receiver = nullptr;
};

InstanceCommandPipe::InstanceCommandPipe(CommandPipeTimings timings, QObject *parent)
    : QObject(parent)
    , timings_(timings)
{
}

InstanceCommandPipe::~InstanceCommandPipe()
{
    dispose();
}

QString InstanceCommandPipe::pipeName()
{
    std::optional<QString> userName;
    if (qEnvironmentVariableIsSet("USERNAME"))
        userName = qEnvironmentVariable("USERNAME");
    const auto endpoint = native::pipeEndpoint(commandPipeBaseName(userName).toStdString());
    return endpoint ? QString::fromStdString(*endpoint) : QString();
}

bool InstanceCommandPipe::sendOpenTranscript(const QString &path, const CommandPipeTimings &timings)
{
    // The running instance has a current folder of its own: a relative path
    // is made absolute here, against the folder it was given in. A path that
    // is no readable file goes over all the same: the running instance says
    // why it cannot open it.
    const QString normalized = paths::normalize(paths::join({QDir::currentPath(), path}));
    if (!hasTranscriptExtension(normalized))
        return false;
    OrderedJson request = OrderedJson::object();
    request["version"] = 1;
    request["action"] = "open_transcript";
    request["path"] = normalized.toStdString();
    return sendCommand(request, timings.openTranscriptLimit, timings);
}

bool InstanceCommandPipe::sendShutdown(const CommandPipeTimings &timings)
{
    OrderedJson request = OrderedJson::object();
    request["version"] = 1;
    request["action"] = "shutdown";
    return sendCommand(request, timings.shutdownLimit, timings);
}

QCoro::Task<> InstanceCommandPipe::start()
{
    if (worker_)
        co_return;
    worker_ = std::make_shared<Worker>(pipeName().toStdString(), timings_.serverReadLimit);
    worker_->receiver = this;
    std::promise<void> ended;
    threadEnded_ = ended.get_future();
    thread_ = std::thread([worker = worker_, ended = std::move(ended)]() mutable {
        worker->server.run([&worker] { worker->post(kReadyMessage); },
                           [&worker](std::string_view request) {
                               const PipeRequestOutcome outcome = evaluatePipeRequest(
                                   QByteArrayView(request.data(), static_cast<qsizetype>(request.size())));
                               if (outcome.transcriptPath)
                                   worker->post(*outcome.transcriptPath);
                               return native::PipeReply{static_cast<std::uint8_t>(outcome.accepted ? 1 : 0),
                                                        outcome.shutdown};
                           });
        ended.set_value();
    });

    QPointer<InstanceCommandPipe> self(this);
    const auto signalled = co_await qCoro(this, &InstanceCommandPipe::serverReady, timings_.readyWait);
    if (self && !signalled.has_value() && !ready_)
        throw Exception(QStringLiteral("Сервер команд не сообщил о готовности вовремя."));
}

void InstanceCommandPipe::dispose()
{
    disposed_ = true;
    if (!worker_)
        return;
    // A server that has ended already (it could not take the pipe) must not
    // lead to a shutdown request for whichever server holds the name.
    if (threadEnded_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        sendShutdown(timings_);
    worker_->server.stop();
    worker_->closeMailbox();
    // A server thread still busy with a request finishes it on its own; it
    // owns everything it touches.
    if (threadEnded_.wait_for(timings_.serverStopWait) == std::future_status::ready)
        thread_.join();
    else
        thread_.detach();
    worker_.reset();
}

void InstanceCommandPipe::receive(const QString &message)
{
    if (message == kReadyMessage) {
        if (!ready_) {
            ready_ = true;
            emit serverReady();
        }
        return;
    }
    if (!message.isEmpty() && !disposed_)
        emit commands(message);
}

} // namespace nuv
