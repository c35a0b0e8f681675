// A stand-in for llama-server (the program is named exactly that) for tests
// that start the local server for real. It behaves like the real server as far
// as the application can see:
//
// - It takes the real command line and refuses an unknown option the way the
//   real server does ("error: invalid argument: --cmoe", exit code 1).
// - Starting, it first refuses connections (its port is not bound yet), then
//   loads: every request, /health included, is answered 503 with
//   {"error":{"message":"Loading model","type":"unavailable_error","code":503}}
//   until the model is ready. Then it serves the OpenAI-compatible API on
//   --host/--port: GET /health, GET /v1/models (the model's absolute path as
//   its id), POST /v1/chat/completions plain or streamed. A streamed answer
//   holds at most the request's "max_tokens" pieces; one cut there ends with
//   the finish reason "length", a whole one with "stop".
// - It prints the real server's kinds of log lines on standard output and
//   error: by default those of older builds (download percentages ending in
//   carriage returns, "loading model from", "loading tensors: n/m", VRAM,
//   "server is listening on http://..."), with the scenario word current-log
//   those of today's builds, each after a time stamp and a level letter
//   ("0.00.335.770 I srv    load_model: loading model '...'").
// - Once the model is ready, SIGTERM stops it the real server's way: it stops
//   listening, closes idle connections and stops generating, but a streamed
//   answer stays open, unfinished, and the program ends only when no client
//   holds one any more (exit code 0). A second SIGTERM ends it at once (exit
//   code 1). While it loads, SIGTERM ends it at once, as it does the real one.
//
// Environment:
//   FAKE_LLAMA_SCENARIO   words separated by commas; none (or "serve") loads
//                         and serves:
//                           crash        exits with code 3 while loading
//                           no-listen    loads, never binds its port
//                           ignore-term  ignores SIGTERM
//                           api-errors   answers 500 on the API (not /health)
//                           die-streaming  after the second piece of a
//                                        streamed answer prints an error and
//                                        exits with code 3
//                           current-log  prints today's log lines
//   FAKE_LLAMA_REFUSE_MS  how long connections are refused before the port
//                         is bound (default 0)
//   FAKE_LLAMA_LOADING_MS how long the model then loads, answering 503
//                         (default 0)
//   FAKE_LLAMA_TOKEN_MS   pause between two pieces of a streamed answer
//                         (default 0: all at once)
//   FAKE_LLAMA_ANSWER_MS  how long a chat completion that is not streamed
//                         (the connection probe) waits for its answer
//                         (default 0), as a slow server's does
//   FAKE_LLAMA_STREAM_PIECES  content pieces of a streamed answer (default 3:
//                         "Привет", ", ", "мир", repeated for more)
//   FAKE_LLAMA_HOLD_FILE  while this file exists, a streamed answer holds
//                         after its first piece; it goes on once the file is
//                         removed (checked every FAKE_LLAMA_TOKEN_MS, or
//                         10 ms), so a test decides when the answer ends
//   FAKE_LLAMA_ANSWER_FILE  a UTF-8 file whose text is the streamed answer
//                         instead, cut into FAKE_LLAMA_STREAM_PIECES pieces of
//                         about one size (default 1: all of it in one piece)
//   FAKE_LLAMA_RECORD     file to write {"arguments": [...], "cwd": "...",
//                         "pid": n} into at start
//   FAKE_LLAMA_LIFETIME_MS  the program ends by itself after this many
//                         milliseconds (default 60000), so a test that fails
//                         to stop it leaves nothing running for long

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using Json = nlohmann::ordered_json;

QElapsedTimer sinceStart;
bool currentLog = false;

void print(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

// One log line of today's server: time stamp (minutes.seconds.milliseconds.
// microseconds since the start) and level letter, on standard error.
void log(const QByteArray &line)
{
    const qint64 us = sinceStart.nsecsElapsed() / 1000;
    const QByteArray stamp = QStringLiteral("%1.%2.%3.%4 I ")
                                 .arg(us / 60000000)
                                 .arg(us / 1000000 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(us / 1000 % 1000, 3, 10, QLatin1Char('0'))
                                 .arg(us % 1000, 3, 10, QLatin1Char('0'))
                                 .toLatin1();
    print(stderr, stamp + line + '\n');
}

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

struct Options {
    QString model;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 8080;
};

// The options llama-server takes from us; the flags have no value. The real
// server knows the MoE offload as "-cmoe" and "--cpu-moe" only.
std::optional<Options> parseArguments(const QStringList &arguments)
{
    static const QStringList withValue = {"--model",       "--host",         "--port",         "--ctx-size",
                                          "--flash-attn",  "--cache-type-k", "--cache-type-v", "--batch-size",
                                          "--ubatch-size", "--fit",          "--reasoning"};
    static const QStringList flags = {"--jinja", "-cmoe", "--cpu-moe"};
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &name = arguments[i];
        if (flags.contains(name))
            continue;
        if (!withValue.contains(name) || i + 1 >= arguments.size()) {
            print(stderr, "error: invalid argument: " + name.toUtf8() + "\n");
            return std::nullopt;
        }
        const QString value = arguments[++i];
        if (name == QLatin1String("--model"))
            options.model = value;
        else if (name == QLatin1String("--host"))
            options.host = value;
        else if (name == QLatin1String("--port"))
            options.port = quint16(value.toUInt());
    }
    return options;
}

void record(const QStringList &arguments)
{
    const QString path = qEnvironmentVariable("FAKE_LLAMA_RECORD");
    if (path.isEmpty())
        return;
    Json list = Json::array();
    for (const QString &argument : arguments.mid(1))
        list.push_back(argument.toStdString());
    const Json record = {{"arguments", list},
                         {"cwd", QDir::currentPath().toStdString()},
                         {"pid", QCoreApplication::applicationPid()}};
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromStdString(record.dump()));
}

void printStart()
{
    const QByteArray build = "build: 4589 (6c2e3f1d) with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu";
    const QByteArray system = "system info: n_threads = 6, n_threads_batch = 6, total_threads = 12";
    if (currentLog) {
        log(build);
        log(system);
    } else {
        print(stderr, build + '\n' + system + '\n');
    }
}

void printLoading(const QString &modelPath)
{
    const QByteArray model = modelPath.toUtf8();
    if (currentLog) {
        log("srv    load_model: loading model '" + model + "'");
        log("llama_model_load_from_file_impl: using device Vulkan0 (Fake GPU) - 8192 MiB free");
        log("llama_model_loader: loaded meta data with 35 key-value pairs and 459 tensors from " + model
            + " (version GGUF V3 (latest))");
        log("load_tensors: loading model tensors, this can take a while... (mmap = true)");
        log("load_tensors: offloading 28 repeating layers to GPU");
        log("load_tensors: offloaded 29/29 layers to GPU");
        log("load_tensors:      Vulkan0 model buffer size =  6144.00 MiB");
        log("load_tensors:   CPU_Mapped model buffer size =   315.30 MiB");
        log("llama_kv_cache:    Vulkan0 KV buffer size =  1024.00 MiB");
        return;
    }
    print(stdout,
          "Downloading model.gguf   0.0%\rDownloading model.gguf  45.5%\rDownloading model.gguf 100.0%\n");
    print(stderr, "llama_model_load_from_file_impl: using device Vulkan0 (Fake GPU) - 8192 MiB free\n");
    print(stderr, "llama_model_loader: loaded meta data with 35 key-value pairs and 459 tensors from " + model
                      + " (version GGUF V3 (latest))\n");
    print(stderr, "llama_model_load: loading model from '" + model + "'\n");
    print(stderr, "load_tensors: loading tensors: 150/459\rload_tensors: loading tensors: 459/459\r\n");
    print(stderr, "llama_params_fit: projected VRAM use: 6144.00 MiB of 8192.00 MiB\n");
}

void printReady(const Options &options)
{
    const QByteArray address = "http://" + options.host.toUtf8() + ':' + QByteArray::number(options.port);
    if (currentLog) {
        log("srv    load_model: initializing slots, n_slots = 4");
        log("srv  llama_server: model loaded");
        log("srv  llama_server: listening on " + address);
        log("srv  update_slots: all slots are idle");
        return;
    }
    print(stdout, "main: server is listening on " + address + " - starting the main loop\n");
    print(stdout, "srv  update_slots: all slots are idle\n");
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

Json chunk(const Json &delta, const Json &finishReason)
{
    return {{"choices", {{{"finish_reason", finishReason}, {"index", 0}, {"delta", delta}}}},
            {"object", "chat.completion.chunk"}};
}

QByteArray sse(const Json &payload)
{
    return "data: " + QByteArray::fromStdString(payload.dump()) + "\n\n";
}

QByteArray chunked(const QByteArray &piece)
{
    return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

// The HTTP side: HTTP/1.1 with kept-alive connections, one request at a time
// on each.
class FakeServer : public QObject {
public:
    struct Settings {
        QString modelId;
        bool apiErrors = false;
        bool dieStreaming = false;
        int tokenMs = 0;
        int answerMs = 0;
        int streamPieces = 3;
        QString holdFile;
        QStringList answer; // the pieces of the answer; empty: the words
    };

    explicit FakeServer(Settings settings)
        : settings_(std::move(settings))
    {
        connect(&server_, &QTcpServer::newConnection, this, &FakeServer::onNewConnection);
    }

    bool listen(const QString &host, quint16 port) { return server_.listen(QHostAddress(host), port); }
    void setReady() { ready_ = true; }

    // The first SIGTERM: no new connection and no new piece of an answer;
    // the end comes when no streamed answer is held open any more.
    void terminate()
    {
        terminating_ = true;
        server_.close();
        QList<QTcpSocket *> idle; // closing one drops it from clients_
        for (auto &[socket, client] : clients_) {
            if (client->streaming)
                client->generator.stop();
            else
                idle.append(socket);
        }
        for (QTcpSocket *socket : idle)
            socket->abort();
        exitWhenIdle();
    }

private:
    struct Client {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        bool streaming = false; // a streamed answer has begun and not ended
        QTimer generator;
        int nextPiece = 0;
        int pieceLimit = 0; // the request's max_tokens
    };

    void onNewConnection()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            auto client = std::make_unique<Client>();
            client->socket = socket;
            Client *raw = client.get();
            clients_[socket] = std::move(client);
            connect(&raw->generator, &QTimer::timeout, this, [this, raw] { streamNext(*raw); });
            connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadable(*raw); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                socket->deleteLater();
                clients_.erase(socket);
                exitWhenIdle();
            });
        }
    }

    void exitWhenIdle()
    {
        if (!terminating_)
            return;
        for (const auto &entry : clients_) {
            if (entry.second->streaming)
                return;
        }
        QCoreApplication::exit(0);
    }

    void onReadable(Client &client)
    {
        client.buffer += client.socket->readAll();
        while (!client.streaming && !terminating_) {
            const qsizetype headEnd = client.buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = client.buffer.left(headEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            qsizetype contentLength = 0;
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0
                    && line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
                    contentLength = line.mid(colon + 1).trimmed().toLongLong();
            }
            const qsizetype bodyStart = headEnd + 4;
            if (client.buffer.size() < bodyStart + contentLength)
                return;
            const QByteArray body = client.buffer.mid(bodyStart, contentLength);
            client.buffer.remove(0, bodyStart + contentLength);
            QByteArray path = requestLine.value(1);
            if (const qsizetype query = path.indexOf('?'); query >= 0)
                path.truncate(query);
            answer(client, requestLine.value(0), path, body);
        }
    }

    void answer(Client &client, const QByteArray &method, const QByteArray &path, const QByteArray &body)
    {
        const QByteArray requestLog = "srv  log_server_r: request: " + method + ' ' + path + " 127.0.0.1";
        if (currentLog)
            log(requestLog);
        else
            print(stderr, requestLog + '\n');
        if (!ready_) {
            sendJson(
                client, 503,
                {{"error", {{"message", "Loading model"}, {"type", "unavailable_error"}, {"code", 503}}}});
            return;
        }
        if (method == "GET" && path == "/health") {
            sendJson(client, 200, {{"status", "ok"}});
            return;
        }
        if (settings_.apiErrors) {
            sendJson(client, 500, {{"error", {{"code", 500}, {"message", "internal error"}}}});
            return;
        }
        if (method == "GET" && path == "/v1/models") {
            sendJson(client, 200,
                     {{"object", "list"},
                      {"data",
                       {{{"id", settings_.modelId.toStdString()},
                         {"object", "model"},
                         {"created", 1767225600},
                         {"owned_by", "llamacpp"}}}}});
            return;
        }
        if (method == "POST" && path == "/v1/chat/completions") {
            const Json request = Json::parse(body.begin(), body.end(), nullptr, false);
            if (request.is_object() && request.value("stream", false)) {
                const Json maxTokens = request.value("max_tokens", Json());
                startStream(client, maxTokens.is_number_integer() ? maxTokens.get<int>() : -1);
                return;
            }
            const Json reply{{"choices",
                              {{{"finish_reason", "stop"},
                                {"index", 0},
                                {"message", {{"role", "assistant"}, {"content", "готово"}}}}}},
                             {"object", "chat.completion"}};
            if (settings_.answerMs > 0) {
                // A client that leaves meanwhile takes the answer with it.
                QTimer::singleShot(settings_.answerMs, client.socket, [this, socket = client.socket, reply] {
                    if (const auto it = clients_.find(socket); it != clients_.end())
                        sendJson(*it->second, 200, reply);
                });
                return;
            }
            sendJson(client, 200, reply);
            return;
        }
        sendJson(client, 404,
                 {{"error", {{"code", 404}, {"message", "File Not Found"}, {"type", "not_found_error"}}}});
    }

    static void sendJson(Client &client, int status, const Json &body)
    {
        const QByteArray bytes = QByteArray::fromStdString(body.dump());
        client.socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                             + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                             + QByteArray::number(bytes.size()) + "\r\nKeep-Alive: timeout=5, max=100\r\n\r\n"
                             + bytes);
    }

    void startStream(Client &client, int maxTokens)
    {
        client.streaming = true;
        client.nextPiece = 0;
        client.pieceLimit =
            maxTokens < 0 ? settings_.streamPieces : std::min(maxTokens, settings_.streamPieces);
        client.socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
                             "chunked\r\nKeep-Alive: timeout=5, max=100\r\n\r\n");
        client.socket->write(chunked(sse(chunk({{"role", "assistant"}, {"content", nullptr}}, nullptr))));
        if (settings_.tokenMs > 0 || !settings_.holdFile.isEmpty()) {
            client.generator.start(settings_.tokenMs > 0 ? settings_.tokenMs : 10);
            return;
        }
        while (client.streaming)
            streamNext(client);
    }

    void streamNext(Client &client)
    {
        static const char *const words[] = {"Привет", ", ", "мир"};
        if (client.nextPiece > 0 && !settings_.holdFile.isEmpty() && QFileInfo::exists(settings_.holdFile))
            return;
        if (client.nextPiece < client.pieceLimit) {
            const int piece = client.nextPiece++;
            const std::string content =
                settings_.answer.isEmpty() ? words[piece % 3] : settings_.answer.at(piece).toStdString();
            client.socket->write(chunked(sse(chunk({{"content", content}}, nullptr))));
            if (settings_.dieStreaming && client.nextPiece == 2)
                die(client);
            return;
        }
        client.generator.stop();
        const char *reason = client.pieceLimit < settings_.streamPieces ? "length" : "stop";
        client.socket->write(chunked(sse(chunk(Json::object(), reason)) + "data: [DONE]\n\n") + "0\r\n\r\n");
        client.streaming = false;
        if (!client.buffer.isEmpty())
            QTimer::singleShot(0, this, [this, socket = client.socket] {
                if (const auto it = clients_.find(socket); it != clients_.end())
                    onReadable(*it->second);
            });
    }

    // A failure in the middle of an answer: what was written reaches the
    // client, the error goes to the log, and the program ends.
    static void die(Client &client)
    {
        client.socket->flush();
        client.socket->waitForBytesWritten(1000);
        print(stderr, "ggml_vulkan: Device memory allocation of size 1073741824 failed.\n");
        print(stderr, "llama_decode: failed to decode, ret = -3\n");
        std::_Exit(3);
    }

    Settings settings_;
    QTcpServer server_;
    std::map<QTcpSocket *, std::unique_ptr<Client>> clients_;
    bool ready_ = false;
    bool terminating_ = false;
};

#ifdef _WIN32
// Windows ends the server with TerminateProcess, which no program sees.
void handleTermination(FakeServer &) {}
#else
// SIGTERM reaches the event loop through a pipe.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void handleTermination(FakeServer &server)
{
    if (::pipe(signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &server);
    QObject::connect(notifier, &QSocketNotifier::activated, &server, [&server] {
        static int received = 0;
        char byte = 0;
        if (::read(signalPipe[0], &byte, 1) != 1)
            return;
        if (++received > 1) {
            print(stderr, "Received second interrupt, terminating immediately.\n");
            std::_Exit(1);
        }
        const QByteArray line = "srv    operator(): operator(): cleaning up before exit...";
        if (currentLog)
            log(line);
        else
            print(stderr, line + '\n');
        server.terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    sinceStart.start();
    QCoreApplication app(argc, argv);
    const QStringList scenario =
        qEnvironmentVariable("FAKE_LLAMA_SCENARIO").split(QLatin1Char(','), Qt::SkipEmptyParts);
    currentLog = scenario.contains(QLatin1String("current-log"));
    const int lifetimeMs = environmentNumber("FAKE_LLAMA_LIFETIME_MS", 60000);
    // Also ends a program that ignores SIGTERM or whose stream is held open.
    QTimer::singleShot(lifetimeMs, &app, [] { std::_Exit(0); });
    if (scenario.contains(QLatin1String("ignore-term")))
        std::signal(SIGTERM, SIG_IGN);

    const QStringList arguments = QCoreApplication::arguments();
    record(arguments);
    const std::optional<Options> parsed = parseArguments(arguments);
    if (!parsed)
        return 1;
    const Options options = *parsed;
    if (!QFileInfo(options.model).isFile()) {
        print(stderr,
              "llama_model_load: error loading model: failed to open " + options.model.toUtf8() + "\n");
        return 1;
    }
    printStart();

    QStringList answer;
    if (const QString answerFile = qEnvironmentVariable("FAKE_LLAMA_ANSWER_FILE"); !answerFile.isEmpty()) {
        QFile file(answerFile);
        if (!file.open(QIODevice::ReadOnly)) {
            print(stderr, "fake llama-server: cannot read " + answerFile.toUtf8() + "\n");
            return 1;
        }
        const QString text = QString::fromUtf8(file.readAll());
        const int pieces = std::max(1, environmentNumber("FAKE_LLAMA_STREAM_PIECES", 1));
        const qsizetype size = (text.size() + pieces - 1) / pieces;
        for (qsizetype at = 0; at < text.size(); at += size)
            answer.append(text.mid(at, size));
    }
    FakeServer server({.modelId = QFileInfo(options.model).absoluteFilePath(),
                       .apiErrors = scenario.contains(QLatin1String("api-errors")),
                       .dieStreaming = scenario.contains(QLatin1String("die-streaming")),
                       .tokenMs = environmentNumber("FAKE_LLAMA_TOKEN_MS", 0),
                       .answerMs = environmentNumber("FAKE_LLAMA_ANSWER_MS", 0),
                       .streamPieces = answer.isEmpty() ? environmentNumber("FAKE_LLAMA_STREAM_PIECES", 3)
                                                        : int(answer.size()),
                       .holdFile = qEnvironmentVariable("FAKE_LLAMA_HOLD_FILE"),
                       .answer = answer});
    const auto ready = [&] {
        server.setReady();
        if (!scenario.contains(QLatin1String("ignore-term")))
            handleTermination(server);
        printReady(options);
    };
    // Connections are refused until the port is bound; then the model loads,
    // and every request is answered 503, until it is ready.
    const auto load = [&] {
        if (scenario.contains(QLatin1String("no-listen"))) {
            printLoading(options.model);
            return;
        }
        if (!server.listen(options.host, options.port)) {
            print(stderr, "main: couldn't bind HTTP server socket, hostname: " + options.host.toUtf8()
                              + ", port: " + QByteArray::number(options.port) + "\n");
            QCoreApplication::exit(1);
            return;
        }
        printLoading(options.model);
        if (scenario.contains(QLatin1String("crash"))) {
            print(stderr, "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not "
                          "within the file bounds\n");
            QCoreApplication::exit(3);
            return;
        }
        QTimer::singleShot(environmentNumber("FAKE_LLAMA_LOADING_MS", 0), &app, ready);
    };
    QTimer::singleShot(environmentNumber("FAKE_LLAMA_REFUSE_MS", 0), &app, load);
    return app.exec();
}
