// How fast the chat client takes a streamed report apart: the scripted test
// server (on a thread of its own) sends the chunks, the client runs the whole
// report request through streamText (model list, probe, then the stream).
// Prints chunks per second and the resident memory sampled along the stream.
//
//   stream_bench [chunks] [chunks per millisecond]
//   stream_bench line [megabytes]
//
// Without a pace the server sends as fast as the connection takes the data;
// with one it sends that many chunks every millisecond. "line" sends the
// whole answer as one event line (10 MB unless given) and prints the
// longest time one event held the main thread while it arrived and was
// decoded, against a frame's time.

#include "llm/local_llm_service.h"
#include "support/proc_status.h"

#include "fakes/http_test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

namespace {

using nuv::test::HttpTestServer;
using nuv::test::OrderedJson;
using nuv::test::RecordedRequest;
using nuv::test::ScriptedReply;

constexpr int kSamples = 10;

std::optional<ScriptedReply> answer(const RecordedRequest &request, int chunks, int pace)
{
    if (request.path == "/v1/models")
        return ScriptedReply::json(200, {{"data", {{{"id", "bench"}}}}});
    if (!request.json().value("stream", false))
        return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
    const QByteArray chunk =
        ScriptedReply::sseData({{"choices", {{{"index", 0}, {"delta", {{"content", "слово "}}}}}}});
    auto sent = std::make_shared<int>(0);
    const int perPiece = pace > 0 ? pace : 64;
    ScriptedReply reply = ScriptedReply::eventStream({});
    reply.generatedInterval = std::chrono::milliseconds(pace > 0 ? 1 : 0);
    reply.bodySource = [chunk, sent, chunks, perPiece]() -> QByteArray {
        if (*sent >= chunks)
            return {};
        QByteArray piece;
        for (int i = 0; i < perPiece && *sent < chunks; ++i, ++*sent)
            piece += chunk;
        if (*sent == chunks)
            piece += "data: [DONE]\n\n";
        return piece;
    };
    return reply;
}

// The scripted server on a thread of its own, for as long as the object lives.
class ServerThread {
public:
    explicit ServerThread(HttpTestServer::Handler handler)
    {
        std::promise<quint16> port;
        thread_ = QThread::create([&port, handler = std::move(handler)] {
            HttpTestServer server;
            server.setHandler(handler);
            port.set_value(server.port());
            QEventLoop loop; // ended by QThread::quit
            loop.exec();
        });
        thread_->start();
        settings_.provider = nuv::LlmProvider::local;
        settings_.localServerUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(port.get_future().get());
    }
    ~ServerThread()
    {
        thread_->quit();
        thread_->wait();
        delete thread_;
    }
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    const nuv::LocalLlmSettings &settings() const { return settings_; }

private:
    QThread *thread_ = nullptr;
    nuv::LocalLlmSettings settings_;
};

// Runs a whole report request through streamText, handing each piece of
// text over; the failure's text, or none.
QString streamReport(const nuv::LocalLlmSettings &settings, const std::function<void(const QString &)> &piece)
{
    bool ended = false;
    QString failure;
    nuv::PushStream<nuv::ChatStreamEvent> stream =
        nuv::LocalLlmService().streamText(std::make_shared<nuv::LlmRequestCancellation>(), settings,
                                          QStringLiteral("system"), QStringLiteral("user"));
    stream.listen({[&](nuv::ChatStreamEvent event) {
                       if (const QString *text = std::get_if<QString>(&event))
                           piece(*text);
                   },
                   [&] { ended = true; },
                   [&](std::exception_ptr error) {
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception &e) {
                           failure = nuv::errorText(e);
                       }
                       ended = true;
                   }});
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return failure;
}

} // namespace

// Notes the longest time one event held this thread (the events of the
// server's thread are not counted).
class TimedApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (depth_ > 0 || QThread::currentThread() != thread())
            return QCoreApplication::notify(receiver, event);
        ++depth_;
        QElapsedTimer timer;
        timer.start();
        const bool result = QCoreApplication::notify(receiver, event);
        longestNs_ = std::max(longestNs_, timer.nsecsElapsed());
        --depth_;
        return result;
    }
    static void reset() { longestNs_ = 0; }
    static double longestMs() { return longestNs_ / 1e6; }

private:
    int depth_ = 0;
    static inline qint64 longestNs_ = 0;
};

// The answer in one event line of `megabytes` MB: the longest stall of the
// event loop from the request to the piece delivered.
int benchOneLine(int megabytes)
{
    constexpr double kFrameGoalMs = 16;
    const qsizetype size = qsizetype(megabytes) * 1000 * 1000;
    std::string content;
    content.reserve(size_t(size) + 100);
    for (int word = 1; qsizetype(content.size()) < size; ++word)
        content += "Собеседник " + std::to_string(word) + " сказал важное слово. ";
    content.resize(size_t(size));
    while ((static_cast<unsigned char>(content.back()) & 0xC0) == 0x80
           || static_cast<unsigned char>(content.back()) >= 0xC0)
        content.pop_back(); // no character cut off at the end
    const QByteArray line =
        ScriptedReply::sseData({{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}})
        + "data: [DONE]\n\n";

    const ServerThread server([&line](const RecordedRequest &request) -> std::optional<ScriptedReply> {
        if (request.path == "/v1/models")
            return ScriptedReply::json(200, {{"data", {{{"id", "bench"}}}}});
        if (!request.json().value("stream", false))
            return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
        return ScriptedReply::eventStream(line);
    });
    qsizetype characters = 0;
    TimedApplication::reset();
    QElapsedTimer total;
    total.start();
    const QString failure =
        streamReport(server.settings(), [&](const QString &text) { characters += text.size(); });
    const double totalMs = total.nsecsElapsed() / 1e6;
    const double stallMs = TimedApplication::longestMs();
    if (!failure.isEmpty()) {
        std::printf("stream failed: %s\n", failure.toUtf8().constData());
        return 1;
    }
    std::printf("one event line of %d MB: %lld characters delivered in %.0f ms (model list, probe, stream); "
                "longest event on the main thread %.1f ms -- goal: within a frame (%.0f ms): %s\n",
                megabytes, (long long)characters, totalMs, stallMs, kFrameGoalMs,
                stallMs <= kFrameGoalMs ? "met" : "MISSED");
    return 0;
}

int main(int argc, char *argv[])
{
    TimedApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "line") == 0)
        return benchOneLine(argc > 2 ? std::atoi(argv[2]) : 10);
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int pace = argc > 2 ? std::atoi(argv[2]) : 0;

    const ServerThread server([=](const RecordedRequest &request) { return answer(request, chunks, pace); });

    const long rssBefore = nuv::bench::statusKb("VmRSS");
    QList<long> samples;
    int received = 0;
    qsizetype characters = 0;
    QElapsedTimer total;
    QElapsedTimer streaming;
    total.start();
    const QString failure = streamReport(server.settings(), [&](const QString &piece) {
        if (received++ == 0) {
            streaming.start();
            samples.append(nuv::bench::statusKb("VmRSS"));
        }
        characters += piece.size();
        if (received % (chunks / kSamples) == 0)
            samples.append(nuv::bench::statusKb("VmRSS"));
    });
    const double streamSeconds = streaming.nsecsElapsed() / 1e9;
    const double totalSeconds = total.nsecsElapsed() / 1e9;

    if (!failure.isEmpty()) {
        std::printf("stream failed: %s\n", failure.toUtf8().constData());
        return 1;
    }
    std::printf("chunks received     %d of %d (%lld characters)\n", received, chunks, (long long)characters);
    std::printf("stream              %.3f s, %.0f chunks/s\n", streamSeconds, received / streamSeconds);
    std::printf("whole request       %.3f s (model list, probe, stream)\n", totalSeconds);
    std::printf("resident memory     %ld kB before the request; at the first chunk and after each tenth:",
                rssBefore);
    for (long sample : samples)
        std::printf(" %ld", sample);
    std::printf(" kB\npeak resident       %ld kB (VmHWM, server thread included)\n",
                nuv::bench::statusKb("VmHWM"));
    return received == chunks ? 0 : 1;
}
