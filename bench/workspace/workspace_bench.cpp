// Benchmarks of the workspace state, run by hand:
//   bench/workspace/workspace_bench
// (a) a report of 100,000 characters streamed at 2,000 chunks per second by
//     a server on its own thread through the whole request flow into the
//     result: the CPU time of the application's thread per chunk, for the
//     first and the last tenth of the chunks (it must not grow with the text
//     already received);
// (b) a transcript of 100,000 utterances (36 MB) added to the list and
//     searched as an operator types "спасибо": the time each keystroke holds
//     the application's thread and the time until its hits arrive (the
//     search runs on the file work's pool), the time of a step to the next
//     hit, and the peak and the lasting memory of reading it, against the
//     file's size, each against its goal;
// (c) with that transcript loaded and the base template chosen: the longest
//     stall of the application's thread from the press of "Сформировать
//     отчёт" until the report has arrived, and while the transcript and the
//     report are saved as DOCX and the transcript copied (goal: none over
//     50 ms; the clipboard itself is not set here).

#include "fakes/http_test_server.h"
#include "model/secret_store.h"
#include "support/null_workspace_ports.h"
#include "support/proc_status.h"
#include "support/stall_meter.h"
#include "workspace/postprocessing_screen_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <ctime>
#include <future>
#include <thread>

using namespace nuv;
using namespace std::chrono_literals;

namespace {

// Ports whose save dialog answers with one path.
class SavingPorts : public test::NullWorkspacePorts {
public:
    explicit SavingPorts(QString path)
        : path_(std::move(path))
    {
    }
    QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString>, QString) override
    {
        QString path = path_; // QCoro moves from a co_returned lvalue
        co_return path;
    }

private:
    QString path_;
};

double threadCpuMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

template <typename T> T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> value;
    auto runner = [](QCoro::Task<T> task, std::optional<T> &value, QEventLoop &loop) -> QCoro::Task<> {
        value = co_await std::move(task);
        loop.quit();
    }(std::move(task), value, loop);
    if (!value)
        loop.exec();
    return std::move(*value);
}

void run(QCoro::Task<> task)
{
    QEventLoop loop;
    bool done = false;
    auto runner = [](QCoro::Task<> task, bool &done, QEventLoop &loop) -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
        loop.quit();
    }(std::move(task), done, loop);
    if (!done)
        loop.exec();
}

std::unique_ptr<PostprocessingScreenState> makeState(SecretStore &secrets, WorkspacePorts &ports,
                                                     const QString &runtime)
{
    WorkspaceServices services;
    services.secretStore = &secrets;
    services.runtimeDirectory = runtime;
    auto state = std::make_unique<PostprocessingScreenState>(std::move(services), ports);
    state->initState(std::nullopt);
    run(state->waitUntilInitialized());
    return state;
}

// A chat server on a thread of its own: the model list, the probe, and a
// report of `chunks` pieces of `pieceChars` characters, two pieces a
// millisecond.
struct ServerThread {
    std::thread thread;
    QEventLoop *loop = nullptr;
    QString url;

    ServerThread(int chunks, int pieceChars)
    {
        std::promise<QString> ready;
        auto address = ready.get_future();
        thread = std::thread([this, chunks, pieceChars, &ready] {
            QEventLoop eventLoop;
            test::HttpTestServer server;
            server.setDefault("GET", "/v1/models",
                              test::ScriptedReply::json(200, {{"data", {{{"id", "m"}}}}}));
            server.setHandler([chunks, pieceChars](const test::RecordedRequest &request)
                                  -> std::optional<test::ScriptedReply> {
                if (!request.json().value("stream", false))
                    return test::ScriptedReply::json(200,
                                                     {{"choices", {{{"message", {{"content", "ok"}}}}}}});
                auto sent = std::make_shared<int>(0);
                const std::string text(size_t(pieceChars), 'a');
                const QByteArray event =
                    test::ScriptedReply::sseData({{"choices", {{{"delta", {{"content", text + "\n"}}}}}}});
                test::ScriptedReply reply = test::ScriptedReply::eventStream({});
                reply.bodySource = [sent, chunks, event]() -> QByteArray {
                    if (*sent >= chunks)
                        return *sent == chunks ? (++*sent, QByteArray("data: [DONE]\n\n")) : QByteArray();
                    *sent += 2;
                    return event + event;
                };
                reply.generatedInterval = 1ms;
                return reply;
            });
            loop = &eventLoop;
            ready.set_value(server.urlText("/v1"));
            eventLoop.exec();
        });
        url = address.get();
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(loop, [l = loop] { l->quit(); });
        thread.join();
    }
};

void streamingBenchmark(const QString &runtime)
{
    constexpr int kChunks = 2000;
    constexpr int kPieceChars = 49; // and a line break: 100,000 characters in all
    ServerThread server(kChunks, kPieceChars);
    InMemorySecretStore secrets;
    test::NullWorkspacePorts ports;
    auto state = makeState(secrets, ports, runtime);

    QDir().mkpath(processingProfilesDirectory());
    QFile profile(processingProfilesDirectory() + QStringLiteral("/p.json"));
    profile.open(QIODevice::WriteOnly);
    profile.write(R"({"version":2,"name":"P","topics":[{"name":"Тема","note":""}]})");
    profile.close();
    run(state->loadProcessingProfiles());
    QFile transcript(runtime + QStringLiteral("/t.nuv"));
    transcript.open(QIODevice::WriteOnly);
    transcript.write("{\"_meta\":{\"format\":\"nuv_transcript\",\"version\":1}}\n{\"speaker\":\"1\",\"text\":"
                     "\"Вопрос\"}\n");
    transcript.close();
    run(state->addSourcePaths({transcript.fileName()}));

    LocalLlmSettings settings = state->llmSettings();
    settings.provider = LlmProvider::external;
    settings.externalServerUrl = server.url;
    settings.externalModel = QStringLiteral("m");
    state->setLlmSettings(settings);

    QList<double> cpuAtChunk;
    QObject::connect(state.get(), &PostprocessingScreenState::resultScrollToEndRequested,
                     [&] { cpuAtChunk.append(threadCpuMicroseconds()); });
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = threadCpuMicroseconds();
    run(state->startGeneration());
    const double total = threadCpuMicroseconds() - cpuStart;
    const int n = int(cpuAtChunk.size());
    const int tenth = std::max(1, n / 10);
    auto perChunk = [&](int from, int to) { return (cpuAtChunk[to] - cpuAtChunk[from]) / double(to - from); };
    std::printf("(a) streamed %d chunks, %lld characters in %lld ms; application thread CPU %.0f ms\n", n,
                static_cast<long long>(state->resultText().size()), static_cast<long long>(wall.elapsed()),
                total / 1000.0);
    std::printf("    CPU per chunk: first 10%% %.1f us, last 10%% %.1f us\n", perChunk(0, tenth),
                perChunk(n - 1 - tenth, n - 1));
}

QString writeBigTranscript(const QString &runtime)
{
    const QString file = runtime + QStringLiteral("/big.nuv");
    {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write("{\"_meta\":{\"format\":\"nuv_transcript\",\"version\":1}}\n");
        const QByteArray filler =
            QStringLiteral(
                "Расскажите подробнее о вашей работе водителем в компании такси, о графике смен, о том, "
                "как вы получали заказы у диспетчера, о семье и планах и почему ушли оттуда в прошлом "
                "году, номер ")
                .toUtf8();
        for (int i = 0; i < 100000; ++i) {
            QByteArray line = "{\"speaker\":\"" + QByteArray::number(1 + i % 2) + "\",\"text\":\"" + filler
                              + QByteArray::number(i) + (i % 50 == 0 ? " спасибо" : "") + "\"}\n";
            out.write(line);
        }
    }
    return file;
}

void transcriptBenchmark(const QString &runtime, const QString &file)
{
    const qint64 fileBytes = QFileInfo(file).size();
    InMemorySecretStore secrets;
    test::NullWorkspacePorts ports;
    auto state = makeState(secrets, ports, runtime);
    const long before = nuv::bench::statusKb("VmRSS");
    // The peak from here on: writing 5 to clear_refs sets it to the memory now.
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    QElapsedTimer timer;
    timer.start();
    run(state->addSourcePaths({file}));
    const qint64 addMs = timer.elapsed();
    const long after = nuv::bench::statusKb("VmRSS");
    const long peak = nuv::bench::statusKb("VmHWM");
    const double peakRatio = double(peak - before) * 1024.0 / double(fileBytes);
    std::printf(
        "(b) added %lld utterances (%.1f MB) in %lld ms; memory of the state %.1f MB = %.2fx the file; "
        "peak while reading and estimating %.1f MB = %.2fx the file (goal 2.0x): %s\n",
        static_cast<long long>(state->segments().size()), double(fileBytes) / 1e6,
        static_cast<long long>(addMs), double(after - before) / 1024.0,
        double(after - before) * 1024.0 / double(fileBytes), double(peak - before) / 1024.0, peakRatio,
        peakRatio <= 2.0 ? "met" : "MISSED");
    const QString word = QStringLiteral("спасибо");
    double longestKey = 0;
    for (int i = 1; i <= word.size(); ++i) {
        timer.restart();
        state->handleSearchChanged(word.left(i));
        const double keyMs = double(timer.nsecsElapsed()) / 1e6;
        longestKey = std::max(longestKey, keyMs);
        QEventLoop loop;
        while (state->searching())
            loop.processEvents(QEventLoop::WaitForMoreEvents, 5);
        std::printf(
            "    search \"%s\": the keystroke %.2f ms on the application's thread, %lld hits after %.1f ms\n",
            word.left(i).toUtf8().constData(), keyMs, static_cast<long long>(state->searchMatches().size()),
            double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("    longest keystroke %.2f ms (goal 50): %s\n", longestKey,
                longestKey <= 50 ? "met" : "MISSED");
    timer.restart();
    for (int i = 0; i < 100; ++i)
        state->changeSearchMatch(1);
    const double stepMs = double(timer.nsecsElapsed()) / 1e6 / 100;
    std::printf(
        "    a step to the next hit %.3f ms on the application's thread, before the view's share (goal 16 "
        "for both): %s\n",
        stepMs, stepMs <= 16 ? "met" : "MISSED");
}

// The meter sees a stall only at its next turn of the event loop.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void stallReport(const char *what, double ms)
{
    std::printf("    %s: longest stall %.1f ms (goal 50): %s\n", what, ms, ms <= 50 ? "met" : "MISSED");
}

void generateAndSaveBenchmark(const QString &runtime, const QString &file)
{
    ServerThread server(20, 49);
    InMemorySecretStore secrets;
    SavingPorts ports(runtime + QStringLiteral("/saved.docx"));
    auto state = makeState(secrets, ports, runtime);
    run(state->loadProcessingProfiles());
    run(state->addSourcePaths({file}));
    LocalLlmSettings settings = state->llmSettings();
    settings.provider = LlmProvider::external;
    settings.externalServerUrl = server.url;
    settings.externalModel = QStringLiteral("m");
    state->setLlmSettings(settings);
    run(state->checkLlmConnection(false));
    std::printf("(c) %lld utterances loaded, template %s\n", static_cast<long long>(state->segments().size()),
                state->selectedTemplate() ? "chosen" : "none");

    bench::StallMeter meter;
    settle(20);
    meter.restart();
    run(state->startGeneration());
    settle(5);
    stallReport("press of \"Сформировать отчёт\" until the report is in", meter.longestMs());

    auto save = [&](const char *what) {
        meter.restart();
        run(state->exportActiveDocument());
        settle(5);
        stallReport(what, meter.longestMs());
        if (state->errorBanner())
            std::printf("    error: %s\n", state->errorBanner()->toUtf8().constData());
    };
    save("report saved as DOCX");
    state->setDocumentMode(DocumentMode::transcript);
    save("100k transcript saved as DOCX");
    meter.restart();
    run(state->copyActiveText());
    settle(5);
    stallReport("100k transcript copied", meter.longestMs());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QTemporaryDir root;
    qputenv("APPDATA", root.filePath(QStringLiteral("appdata")).toUtf8());
    qunsetenv("PROGRAMDATA");
    QDir().mkpath(root.filePath(QStringLiteral("runtime")));
    streamingBenchmark(root.filePath(QStringLiteral("runtime")));
    const QString transcript = writeBigTranscript(root.filePath(QStringLiteral("runtime")));
    transcriptBenchmark(root.filePath(QStringLiteral("runtime")), transcript);
    generateAndSaveBenchmark(root.filePath(QStringLiteral("runtime")), transcript);
    return 0;
}
