// A stand-in for llama-server (the program is named exactly that) for tests
// that start the local server for real. It takes the real command line
// (unknown options are refused, like the real server does), prints the real
// server's kinds of log lines on standard output and error (download
// percentages ending in carriage returns, model loading, tensors, VRAM,
// "server is listening on http://..."), then serves the OpenAI-compatible API
// on --host/--port: GET /v1/models (the model file's name), POST
// /v1/chat/completions plain or streamed, GET /health.
//
// Environment:
//   FAKE_LLAMA_SCENARIO   serve (default) | crash (exits with code 3 while
//                         loading) | no-listen (loads, never listens) |
//                         ignore-term (serves, ignores SIGTERM) | api-errors
//                         (serves 500 on the API)
//   FAKE_LLAMA_RECORD     file to write {"arguments": [...], "cwd": "...",
//                         "pid": n} into at start
//   FAKE_LLAMA_LIFETIME_MS  the program ends by itself after this many
//                         milliseconds (default 60000), so a test that fails
//                         to stop it leaves nothing running for long

#include "fakes/http_test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

using nuv::test::HttpTestServer;
using nuv::test::OrderedJson;
using nuv::test::RecordedRequest;
using nuv::test::ScriptedReply;

void print(FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
}

struct Options {
    QString model;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 8080;
};

// The options llama-server takes from us; the flags have no value.
std::optional<Options> parseArguments(const QStringList &arguments)
{
    static const QStringList withValue = {"--model",       "--host",         "--port",         "--ctx-size",
                                          "--flash-attn",  "--cache-type-k", "--cache-type-v", "--batch-size",
                                          "--ubatch-size", "--fit",          "--reasoning"};
    static const QStringList flags = {"--jinja", "--cmoe"};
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
    OrderedJson list = OrderedJson::array();
    for (const QString &argument : arguments.mid(1))
        list.push_back(argument.toStdString());
    const OrderedJson record = {{"arguments", list},
                                {"cwd", QDir::currentPath().toStdString()},
                                {"pid", QCoreApplication::applicationPid()}};
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromStdString(record.dump()));
}

void printLoading(const Options &options)
{
    const QByteArray model = options.model.toUtf8();
    print(stderr, "build: 4589 (6c2e3f1d) with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n");
    print(stderr, "system info: n_threads = 6, n_threads_batch = 6, total_threads = 12\n");
    print(stdout,
          "Downloading model.gguf   0.0%\rDownloading model.gguf  45.5%\rDownloading model.gguf 100.0%\n");
    print(stderr, "llama_model_load_from_file_impl: using device Vulkan0 (Fake GPU) - 8192 MiB free\n");
    print(stderr, "llama_model_loader: loaded meta data with 35 key-value pairs and 459 tensors from " + model
                      + " (version GGUF V3 (latest))\n");
    print(stderr, "llama_model_load: loading model from '" + model + "'\n");
    print(stderr, "load_tensors: loading tensors: 150/459\rload_tensors: loading tensors: 459/459\r\n");
    print(stderr, "llama_params_fit: projected VRAM use: 6144.00 MiB of 8192.00 MiB\n");
}

ScriptedReply apiError()
{
    return ScriptedReply::json(500, {{"error", {{"code", 500}, {"message", "internal error"}}}});
}

std::optional<ScriptedReply> answer(const RecordedRequest &request, const QString &modelName, bool errors)
{
    const QByteArray path =
        request.path.left(request.path.indexOf('?') < 0 ? request.path.size() : request.path.indexOf('?'));
    print(stderr, "srv  log_server_r: request: " + request.method + ' ' + path + " 127.0.0.1\n");
    if (request.method == "GET" && path == "/health")
        return ScriptedReply::json(200, {{"status", "ok"}});
    if (errors)
        return apiError();
    if (request.method == "GET" && path == "/v1/models")
        return ScriptedReply::json(
            200,
            {{"object", "list"},
             {"data", {{{"id", modelName.toStdString()}, {"object", "model"}, {"owned_by", "llamacpp"}}}}});
    if (request.method == "POST" && path == "/v1/chat/completions") {
        if (request.json().value("stream", false)) {
            QByteArray body;
            for (const char *piece : {"Привет", ", ", "мир"})
                body +=
                    ScriptedReply::sseData({{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}});
            return ScriptedReply::eventStream(body + "data: [DONE]\n\n").chunked();
        }
        return ScriptedReply::json(
            200,
            {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "готово"}}}}}}});
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString scenario = qEnvironmentVariable("FAKE_LLAMA_SCENARIO", QStringLiteral("serve"));
    const int lifetimeMs = qEnvironmentVariableIntValue("FAKE_LLAMA_LIFETIME_MS");
    QTimer::singleShot(lifetimeMs > 0 ? lifetimeMs : 60000, &app, [] { QCoreApplication::exit(0); });
    if (scenario == QLatin1String("ignore-term"))
        std::signal(SIGTERM, SIG_IGN);

    const QStringList arguments = QCoreApplication::arguments();
    record(arguments);
    const std::optional<Options> options = parseArguments(arguments);
    if (!options)
        return 1;
    if (!QFileInfo(options->model).isFile()) {
        print(stderr,
              "llama_model_load: error loading model: failed to open " + options->model.toUtf8() + "\n");
        return 1;
    }
    printLoading(*options);
    if (scenario == QLatin1String("crash")) {
        print(stderr,
              "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within "
              "the file bounds\n");
        return 3;
    }
    if (scenario == QLatin1String("no-listen"))
        return app.exec();

    HttpTestServer server(QHostAddress(options->host), options->port);
    if (!server.isListening()) {
        print(stderr, "main: couldn't bind HTTP server socket, hostname: " + options->host.toUtf8()
                          + ", port: " + QByteArray::number(options->port) + "\n");
        return 1;
    }
    const QString modelName = QFileInfo(options->model).fileName();
    const bool errors = scenario == QLatin1String("api-errors");
    server.setHandler([&](const RecordedRequest &request) { return answer(request, modelName, errors); });
    print(stdout, "main: server is listening on http://" + options->host.toUtf8() + ':'
                      + QByteArray::number(options->port) + " - starting the main loop\n");
    print(stdout, "srv  update_slots: all slots are idle\n");
    return app.exec();
}
