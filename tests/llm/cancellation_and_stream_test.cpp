/*
 * Checks how a running LLM request is stopped and how a pushed stream reports to its listener. The
 * first half attaches HTTP clients to a shared cancellation token and watches, from the client's
 * and the server's side, what cancel() does to them. The second half drives PushStream with a
 * small coroutine producer and records each callback. Everything runs on one event loop, so the
 * tests wait by turning it until a flag or a recorded end appears.
 */
#include "llm/http_client.h"
#include "llm/llm_request_cancellation.h"
#include "llm/push_stream.h"

#include "fakes/http_test_server.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::HttpTestServer;
using test::ScriptedReply;

HttpRequest get(const QUrl &url)
{
    HttpRequest request;
    request.url = url;
    request.timeout = 2s;
    return request;
}

// The token and the request are taken by value, so they live in the coroutine's frame across each
// suspension. The attachment is declared after the client and so is destroyed before it: the token
// is let go while the client still exists.
QCoro::Task<QByteArray> attachedExchange(std::shared_ptr<LlmRequestCancellation> token, HttpRequest request)
{
    HttpClient client;
    CancellationAttachment attachment(token, client);
    co_await client.send(std::move(request));
    co_return co_await client.readAll();
}

// Sets closed when the exchange fails because its client was closed.
QCoro::Task<> exchangeUntilClosed(std::shared_ptr<LlmRequestCancellation> token, HttpRequest request,
                                  bool &closed)
{
    // A failure of another kind leaves closed as it was, so the waiting test reports it by running
    // out of time.
    try {
        co_await attachedExchange(token, std::move(request));
    } catch (const HttpException &error) {
        closed = error.kind() == HttpException::Kind::Closed;
    }
}

TEST(LlmRequestCancellationTest, CancelClosesEveryAttachedClientAtOnce)
{
    HttpTestServer server;
    // The body stops after two of its ten bytes, so both reads are still waiting when the cancel
    // comes.
    server.setDefault("GET", "/stalled", ScriptedReply::text(200, "0123456789").stallAfter(2));
    auto token = std::make_shared<LlmRequestCancellation>();
    bool firstFailed = false;
    bool secondFailed = false;
    // A QCoro task runs from the call up to its first suspension, so both exchanges are under way
    // without being awaited.
    auto first = exchangeUntilClosed(token, get(server.url("/stalled")), firstFailed);
    auto second = exchangeUntilClosed(token, get(server.url("/stalled")), secondFailed);
    ASSERT_TRUE(server.waitForRequests(2));

    token->cancel();
    // A repeated cancel must do no harm.
    token->cancel();

    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return firstFailed && secondFailed; }));
    EXPECT_TRUE(server.waitForClientDisconnect(1));
    EXPECT_TRUE(server.waitForClientDisconnect(2));
    EXPECT_TRUE(token->isCancelled());
}

TEST(LlmRequestCancellationTest, AttachingToACancelledTokenClosesTheClientAndFails)
{
    auto token = std::make_shared<LlmRequestCancellation>();
    token->cancel();
    HttpClient client;
    // Attaching too late has two effects: the exception stops the caller, and the client is closed
    // so that it cannot be used after all.
    EXPECT_THROW(CancellationAttachment(token, client), LlmRequestCancelledException);
    EXPECT_TRUE(client.isClosed());
    EXPECT_THROW(token->throwIfCancelled(), LlmRequestCancelledException);
    EXPECT_EQ(errorText(LlmRequestCancelledException()), QStringLiteral("Генерация остановлена."));
}

TEST(LlmRequestCancellationTest, ADetachedClientIsNotClosedByALaterCancel)
{
    auto token = std::make_shared<LlmRequestCancellation>();
    HttpClient client;
    {
        CancellationAttachment attachment(token, client);
    }
    token->cancel();
    EXPECT_FALSE(client.isClosed());
}

// A producer that pushes the given values one event-loop turn apart.
QCoro::Task<> produce(PushStream<int>::Sink sink, QList<int> values, bool fail, bool *cancelHandled)
{
    // Kept in a local until the coroutine ends, so the handler stays registered during all the
    // pushes.
    auto guard = sink.onCancel([cancelHandled] { *cancelHandled = true; });
    for (int value : values) {
        // The pause lets listen() return before the first value and lets a cancel come in between
        // two values. A refused push ends the producer quietly, before the failure below.
        co_await QCoro::sleepFor(1ms);
        if (!sink.push(value))
            co_return;
    }
    if (fail)
        throw Exception(QStringLiteral("сбой"));
}

// Notes what a listener is told. The callbacks hold this object's address, so it must outlive the
// stream's last event.
struct Recorder {
    QList<int> values;
    int done = 0;
    QStringList errors;

    PushStream<int>::Listener listener()
    {
        return {[this](int value) { values.append(value); }, [this] { ++done; },
                [this](std::exception_ptr error) {
                    // Rethrowing is the way to look inside an exception_ptr.
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception &e) {
                        errors.append(errorText(e));
                    }
                }};
    }
    bool ended() const { return done > 0 || !errors.isEmpty(); }
};

PushStream<int> stream(QList<int> values, bool fail, bool *cancelHandled)
{
    // The lambda copies its values, but cancelHandled is a pointer: the flag must outlive the
    // producer.
    return PushStream<int>(
        [=](PushStream<int>::Sink sink) { return produce(std::move(sink), values, fail, cancelHandled); });
}

TEST(PushStreamTest, DeliversValuesThenOneEnd)
{
    bool cancelHandled = false;
    Recorder ok;
    // The stream is a temporary that is gone after this statement, yet its values must still
    // arrive.
    stream({1, 2, 3}, false, &cancelHandled).listen(ok.listener());
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return ok.ended(); }));
    EXPECT_EQ(ok.values, QList<int>({1, 2, 3}));
    EXPECT_EQ(ok.done, 1);
    EXPECT_TRUE(ok.errors.isEmpty());

    Recorder failing;
    auto failingStream = stream({1}, true, &cancelHandled);
    failingStream.listen(failing.listener());
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return failing.ended(); }));
    EXPECT_EQ(failing.values, QList<int>({1}));
    // A failure takes the place of the normal end: the listener hears of one or the other.
    EXPECT_EQ(failing.done, 0);
    EXPECT_EQ(failing.errors, QStringList({QStringLiteral("Exception: сбой")}));
    EXPECT_FALSE(cancelHandled);
}

TEST(PushStreamTest, CancelFromInsideTheListenerStopsEverythingAtOnce)
{
    bool cancelHandled = false;
    Recorder recorder;
    auto cancelled = stream({1, 2, 3}, true, &cancelHandled);
    auto listener = recorder.listener();
    // Value 1 cancels the stream from inside its own delivery, twice. Values 2 and 3 and the
    // producer's failure must then stay unheard.
    listener.onData = [&](int value) {
        recorder.values.append(value);
        cancelled.cancel();
        cancelled.cancel();
    };
    cancelled.listen(listener);
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return cancelHandled; }));
    // The condition is never true, so this just turns the loop for 20 ms, long enough for the two
    // remaining 1 ms steps to show up if the producer still ran.
    HttpTestServer::waitUntil([] { return false; }, 20ms);
    EXPECT_EQ(recorder.values, QList<int>({1}));
    EXPECT_FALSE(recorder.ended());
}

} // namespace
} // namespace nuv
