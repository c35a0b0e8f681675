/*
 * Drives CloudLlmService against a scripted HTTP server, an in-memory secret store and a device
 * serial read from a temporary file. A test scripts replies by method and path, runs the service's
 * tasks or streams, then checks both the outcome and the requests the server recorded. Queued
 * replies are used up in order and take precedence over the default reply for the same path, so
 * the order of the enqueue calls is the order of the expected exchange. The server's record grows
 * through a whole test, so tests with loops compare against an earlier count or look at the last
 * request. Credentials pass from the store or a registration into the service's memory, and from
 * there into each Authorization header.
 */
#include "llm/kvor/cloud_llm_service.h"

#include "kvor_test_support.h"
#include "model/secret_store.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace nuv {
namespace {

using test::awaitTask;
using test::collect;
using test::HttpTestServer;
using test::kvorFailureOf;
using test::OrderedJson;
using test::ScriptedReply;

const QByteArray kRegister = "/api/v1/devices/register";
const QByteArray kStatus = "/api/v1/devices/status";
const QByteArray kChat = "/api/v1/cloud/chat/completions";
// SHA-256 of the serial "PF2ABCDE" that the test machine reports.
const char kHwidHash[] = "6e785cd19f6a7c1c34a942600d128f603756e905dac25f6e5ad643da663a01e9";

// The reply to a successful registration. The service saves both values and joins them with a dot:
// "dev-2" and "tok-2" are sent as "Device dev-2.tok-2".
ScriptedReply registered(const char *id, const char *token)
{
    return ScriptedReply::json(200, {{"device_id", id}, {"device_token", token}});
}

// Only the two request counts vary, since the tests read them back through the returned status and
// lastStatus(). The fixed "active" is what isActive() is checked against in the quota test.
ScriptedReply deviceStatus(int limit, int used)
{
    return ScriptedReply::json(200, {{"device_id", "dev-1"},
                                     {"subscription_status", "active"},
                                     {"requests_limit", limit},
                                     {"requests_used", used},
                                     {"tokens_used", 0}});
}

// The refusal that makes the service register the device again and repeat the refused request
// once.
ScriptedReply unauthorized()
{
    return ScriptedReply::json(401, {{"detail", "Invalid device token"}});
}

// Encodes one event of a stream. Results are joined with + to form a whole body, and the size of
// the first one serves as the offset at which a reply stalls or drops.
QByteArray sse(const OrderedJson &payload)
{
    return ScriptedReply::sseData(payload);
}

// Gives the stream its task id, which ends up in the path of the cancel request, "/task-9/cancel".
// Cutting a body at this constant's size delivers this event whole and nothing of what follows.
const QByteArray kTaskCreated = sse({{"type", "task_created"}, {"task_id", "task-9"}});
// Collected by the listener as the event "text Отчет". The text is not ASCII, so the comparison
// also covers decoding.
const QByteArray kChunk = sse({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}});

class CloudLlmServiceTest : public testing::Test {
protected:
    // The serial is written with a line end, while kHwidHash is the hash of the serial alone, so
    // the reader has to strip it. The file object is local, so the data is flushed and closed
    // before a test body starts.
    CloudLlmServiceTest()
    {
        QFile serial(dir_.filePath(QStringLiteral("board_serial")));
        EXPECT_TRUE(serial.open(QIODevice::WriteOnly));
        serial.write("PF2ABCDE\n");
    }

    // The slash and space after the address are there on purpose: requests only match the scripted
    // paths if the service strips them. Each call gives a service with an empty memory of its own,
    // but all of them share secrets_ and server_, so a test can change the store's entries or
    // failures after creating one.
    CloudLlmService service(KvorTimeouts timeouts = {})
    {
        return CloudLlmService(server_.urlText() + QStringLiteral("/ "), secrets_, hwid(), timeouts);
    }

    // Reads the serial from the temporary file alone, so the hash sent at registration does not
    // depend on the machine that runs the tests.
    KvorHwid hwid() const
    {
        return KvorHwid({KvorHwidSources::Reader::files,
                         QString(),
                         kHwidQueryTimeout,
                         {dir_.filePath(QStringLiteral("board_serial"))}});
    }

    // Writes straight into the store, past the service. This may come after the service is
    // created, as in the quota test, but must come before its first request, because the service
    // then keeps what it found.
    void storeCredentials(const QString &id, const QString &token)
    {
        secrets_.entries().insert(QStringLiteral("kvor.device_id"), id);
        secrets_.entries().insert(QStringLiteral("kvor.device_token"), token);
    }

    // Headers in the order the requests arrived, one entry for each, so a repeated request shows
    // up as a second entry.
    QByteArrayList authorizations(const QByteArray &path) const
    {
        QByteArrayList result;
        for (const test::RecordedRequest &request : server_.requestsTo(path))
            result += request.header("Authorization");
        return result;
    }

    // A request without an id gives an empty string instead of an exception, so the list stays as
    // long as the list of chat requests and the length check in the retry test reports the gap.
    QList<std::string> requestIds() const
    {
        QList<std::string> result;
        for (const test::RecordedRequest &request : server_.requestsTo(kChat))
            result += request.json().value("request_id", std::string());
        return result;
    }

    // The services are locals of the test bodies or temporaries, so they are gone before the
    // server and the store they work with.
    QTemporaryDir dir_;
    HttpTestServer server_;
    InMemorySecretStore secrets_;
};

TEST_F(CloudLlmServiceTest, StoredCredentialsAreUsedAndCached)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.setDefault("GET", kStatus, deviceStatus(10, 2));
    CloudLlmService cloud = service();
    EXPECT_EQ(cloud.client().baseUrl(), server_.urlText()) << "the base URL is normalised";
    EXPECT_EQ(awaitTask(cloud.connect()).requestsUsed, 2);
    ASSERT_TRUE(cloud.lastStatus().has_value());
    EXPECT_EQ(cloud.lastStatus()->requestsLimit, 10);

    // From here the store fails every read, so the second connection can succeed only with the
    // credentials kept in memory.
    secrets_.setFailReads(true);
    awaitTask(cloud.connect());
    EXPECT_EQ(authorizations(kStatus), (QByteArrayList{"Device dev-1.tok-1", "Device dev-1.tok-1"}));
    EXPECT_TRUE(server_.requestsTo(kRegister).isEmpty());
}

TEST_F(CloudLlmServiceTest, MissingCredentialsRegisterTheDevice)
{
    // Two ways to be incomplete: nothing stored at all, and an id whose token is empty. Both must
    // lead to a registration, not to a request with half a key.
    for (const auto &[id, token] :
         {std::pair{QString(), QString()}, std::pair{QStringLiteral("dev-0"), QString()}}) {
        secrets_.entries().clear();
        if (!id.isEmpty())
            storeCredentials(id, token);
        server_.enqueue("POST", kRegister, registered("dev-2", "tok-2"));
        server_.enqueue("GET", kStatus, deviceStatus(10, 0));
        // A fresh service for each pass, as the one before already holds dev-2 and would not look
        // into the store again.
        CloudLlmService cloud = service();
        awaitTask(cloud.connect());
        // The record still holds the first pass's requests, so only the last one belongs to this
        // pass. The whole body is compared: the hash is sent and nothing besides it, in particular
        // not the plain serial.
        EXPECT_EQ(server_.requestsTo(kRegister).constLast().json(), (OrderedJson{{"hwid_hash", kHwidHash}}));
        EXPECT_EQ(authorizations(kStatus).constLast(), "Device dev-2.tok-2");
        EXPECT_EQ(secrets_.entries().value(QStringLiteral("kvor.device_id")), QStringLiteral("dev-2"));
        EXPECT_EQ(secrets_.entries().value(QStringLiteral("kvor.device_token")), QStringLiteral("tok-2"));
    }
}

// The credentials stay cached through every kind of request: none of them
// goes out without them, so the device is registered once and a stop's
// cancel still reaches the task.
TEST_F(CloudLlmServiceTest, CachedCredentialsServeEveryLaterRequest)
{
    const QByteArray webToken = "/api/v1/auth/get-web-token";
    server_.enqueue("POST", kRegister, registered("dev-5", "tok-5"));
    // A second registration would succeed with other credentials. It would then show up in the
    // count and as dev-6 in the headers, instead of being hidden behind an unscripted reply.
    server_.setDefault("POST", kRegister, registered("dev-6", "tok-6"));
    server_.setDefault("GET", kStatus, deviceStatus(10, 0));
    server_.setDefault("POST", webToken, ScriptedReply::json(200, {{"auth_code", "code"}}));
    server_.enqueue("POST", kChat, ScriptedReply::eventStream(kTaskCreated + kChunk + "data: [DONE]\n"));
    // The second generation stops after its first event, so its task is still open when the test
    // calls it off.
    server_.enqueue("POST", kChat,
                    ScriptedReply::eventStream(kTaskCreated + kChunk).stallAfter(kTaskCreated.size()));
    server_.setDefault("POST", kChat + "/task-9/cancel", ScriptedReply::json(200, {}));
    CloudLlmService cloud = service();

    awaitTask(cloud.connect());
    awaitTask(cloud.connect());
    awaitTask(cloud.personalAccountUri());
    awaitTask(cloud.connect());
    EXPECT_TRUE(collect(cloud.streamGeneration(QStringLiteral("s"), QStringLiteral("u"))).done);
    awaitTask(cloud.connect());
    PushStream<KvorEvent> stopped = cloud.streamGeneration(QStringLiteral("s"), QStringLiteral("u"));
    const std::shared_ptr<test::StreamOutcome> outcome = test::listenTo(stopped);
    // The stop has to wait for the first event, because the service learns the task id from it and
    // has nothing to cancel before that.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !outcome->events.empty(); }));
    // Cancelling the stream only ends the listening. The task id stays with the service, and
    // cancelCurrent() uses it to stop the task at the other end.
    stopped.cancel();
    awaitTask(cloud.cancelCurrent());

    EXPECT_EQ(server_.requestsTo(kRegister).size(), 1);
    for (const test::RecordedRequest &request : server_.requests()) {
        // Registration is left out because it is the request that obtains the credentials. All
        // others, the cancel request included, must carry the first pair.
        if (request.path != kRegister) {
            EXPECT_EQ(request.header("Authorization"), "Device dev-5.tok-5") << request.path.toStdString();
        }
    }
    EXPECT_EQ(server_.requestsTo(kChat + "/task-9/cancel").size(), 1);
}

// Follows the repair of a refused token: status refused with 401, registration, new token saved,
// status asked again. The limit of one repair holds for each operation, not for the life of the
// service, as the second connection shows.
TEST_F(CloudLlmServiceTest, RefusedTokenIsRenewedOnce)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("old"));
    server_.enqueue("GET", kStatus, unauthorized());
    server_.enqueue("POST", kRegister, registered("dev-1", "new"));
    server_.enqueue("GET", kStatus, deviceStatus(10, 4));
    CloudLlmService cloud = service();
    EXPECT_EQ(awaitTask(cloud.connect()).requestsUsed, 4);
    EXPECT_EQ(authorizations(kStatus), (QByteArrayList{"Device dev-1.old", "Device dev-1.new"}));
    EXPECT_EQ(server_.requestsTo(kRegister).size(), 1);
    EXPECT_EQ(secrets_.entries().value(QStringLiteral("kvor.device_token")), QStringLiteral("new"));

    // A second refusal within one operation passes on.
    server_.enqueue("GET", kStatus, unauthorized());
    server_.enqueue("POST", kRegister, registered("dev-1", "newer"));
    server_.enqueue("GET", kStatus, unauthorized());
    EXPECT_EQ(kvorFailureOf(cloud.connect()).kind(), KvorErrorKind::auth);
    // One registration from the first connection and one from this one. A third would mean that
    // the refusal of "newer" had started another repair.
    EXPECT_EQ(server_.requestsTo(kRegister).size(), 2);

    // Other failures are not repaired.
    server_.enqueue("GET", kStatus, ScriptedReply::json(403, {{"detail", "expired"}}));
    EXPECT_EQ(kvorFailureOf(cloud.connect()).kind(), KvorErrorKind::expired);
    // The count has not moved: a 403 is reported as expired and does not lead to a registration.
    EXPECT_EQ(server_.requestsTo(kRegister).size(), 2);
}

TEST_F(CloudLlmServiceTest, RegistrationFailures)
{
    // The meaning of a 409 depends on the request. Here it is a device conflict, while the chat
    // requests below turn it into one of two conflicts about the task.
    server_.enqueue("POST", kRegister, ScriptedReply::json(409, {{"detail", "hwid already registered"}}));
    // The temporary service lives to the end of the full expression, so it is still there while
    // kvorFailureOf runs the task.
    const KvorException conflict = kvorFailureOf(service().connect());
    EXPECT_EQ(conflict.kind(), KvorErrorKind::deviceConflict);

    // With no file to read there is no serial to hash. The failure comes before anything is sent,
    // so the server still counts only the conflicting registration above.
    CloudLlmService noHardware(server_.urlText(), secrets_,
                               KvorHwid({KvorHwidSources::Reader::files, QString(), kHwidQueryTimeout, {}}));
    EXPECT_THROW(awaitTask(noHardware.connect()), KvorHwidException);
    EXPECT_EQ(server_.requests().size(), 1);
}

// A device registered again after a refused token, whose new key the store
// cannot keep, is not used: the key would be gone at exit. Each operation
// says so until the store keeps one.
TEST_F(CloudLlmServiceTest, ADeviceKeyTheStoreCannotKeepIsNotUsed)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("old"));
    secrets_.setFailWrites(true);
    // The default refuses every status request that finds the queue empty, so each press starts
    // with the old key being turned down.
    server_.setDefault("GET", kStatus, unauthorized());
    server_.enqueue("POST", kRegister, registered("dev-3", "tok-3"));
    server_.enqueue("POST", kRegister, registered("dev-4", "tok-4"));
    CloudLlmService cloud = service();
    const QString notKept =
        QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное хранилище: "
                       "системное хранилище ключей недоступно.");
    // Each press runs the same round: the old key is refused, a registration brings a new one, and
    // saving it fails. The registration count therefore equals the number of presses.
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        const KvorException error = kvorFailureOf(cloud.connect());
        EXPECT_EQ(error.kind(), KvorErrorKind::storage);
        EXPECT_EQ(error.message(), notKept);
        EXPECT_EQ(server_.requestsTo(kRegister).size(), press);
    }
    EXPECT_EQ(authorizations(kStatus), (QByteArrayList{"Device dev-1.old", "Device dev-1.old"}))
        << "the keys the store refused sent no request";

    // Once the store keeps the key, it serves.
    secrets_.setFailWrites(false);
    // This refusal must be queued although the default is the same. Queued replies go first, so
    // without it the good status below would answer the old key and no registration would take
    // place.
    server_.enqueue("GET", kStatus, unauthorized());
    server_.enqueue("POST", kRegister, registered("dev-5", "tok-5"));
    server_.enqueue("GET", kStatus, deviceStatus(10, 1));
    EXPECT_EQ(awaitTask(cloud.connect()).requestsUsed, 1);
    EXPECT_EQ(authorizations(kStatus).constLast(), "Device dev-5.tok-5");
    EXPECT_EQ(secrets_.entries().value(QStringLiteral("kvor.device_token")), QStringLiteral("tok-5"));
}

// A connection called off ends at once and sends nothing more: neither the
// rest of its request nor a registration.
TEST_F(CloudLlmServiceTest, ACancelledConnectionSendsNothingMore)
{
    // Called off while the status request waits for its answer.
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.enqueue("GET", kStatus, deviceStatus(10, 1).stallHead());
    CloudLlmService cloud = service();
    // Shared between the test and the service, so the test can call off a task that is already
    // running.
    auto cancellation = std::make_shared<LlmRequestCancellation>();
    QCoro::Task<KvorDeviceStatus> connecting = cloud.connect(cancellation);
    // Makes sure the request has reached the server. Cancelling earlier would test the case of a
    // connection that has not begun, which comes further down.
    ASSERT_TRUE(server_.waitForRequests(1));
    cancellation->cancel();
    EXPECT_THROW(awaitTask(std::move(connecting)), LlmRequestCancelledException);
    // The client must close the connection itself, as the stalled reply would otherwise keep it
    // open.
    EXPECT_TRUE(server_.waitForClientDisconnect(server_.requests().constLast().connection));
    EXPECT_FALSE(cloud.lastStatus().has_value());

    // Called off before it began, on a device yet to be registered.
    secrets_.entries().clear();
    // The same cancellation object is used again, already called off. With an empty store this
    // connection would begin with a registration, so a request count still at one shows that it
    // stopped before that.
    CloudLlmService unregistered = service();
    EXPECT_THROW(awaitTask(unregistered.connect(cancellation)), LlmRequestCancelledException);
    EXPECT_EQ(server_.requests().size(), 1);
}

TEST_F(CloudLlmServiceTest, PersonalAccountUriCarriesTheEncodedCode)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.enqueue("POST", "/api/v1/auth/get-web-token",
                    ScriptedReply::json(200, {{"auth_code", "a b+c/д"}}));
    const QUrl uri = awaitTask(service().personalAccountUri());
    // Each character that could change the meaning of the query is escaped: the space as %20, the
    // plus as %2B, the slash as %2F, and the Cyrillic letter as its two UTF-8 bytes, %D0%B4. A
    // bare plus could be read as a space by the receiver and spoil the code.
    EXPECT_EQ(uri.toString(QUrl::FullyEncoded),
              server_.urlText() + QStringLiteral("/auth?code=a%20b%2Bc%2F%D0%B4"));
    EXPECT_EQ(authorizations("/api/v1/auth/get-web-token"), QByteArrayList{"Device dev-1.tok-1"});
}

TEST_F(CloudLlmServiceTest, RequestSizeLimit)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.setDefault("POST", kChat, ScriptedReply::eventStream("data: [DONE]\n"));
    CloudLlmService cloud = service();
    // Two halves together reach the limit when the constant is even. It is the combined length of
    // both texts that counts, and the limit itself is still allowed.
    const QString half(kKvorMaxRequestLength / 2, QLatin1Char('a'));

    EXPECT_TRUE(collect(cloud.streamGeneration(half, half)).done);
    EXPECT_EQ(server_.requestsTo(kChat).size(), 1);

    // One character more is refused. The error arrives through the stream like any other failure,
    // so callers need no separate handling for it.
    const test::StreamOutcome tooLarge = collect(cloud.streamGeneration(half, half + QLatin1Char('b')));
    EXPECT_EQ(tooLarge.failure<KvorException>().kind(), KvorErrorKind::tooLarge);
    EXPECT_EQ(tooLarge.failure<KvorException>().message(),
              QStringLiteral("Транскрипт слишком велик для обработки на сервере КВОР."));
    EXPECT_EQ(server_.requests().size(), 1) << "nothing is sent";
}

// One generation: the replies its attempts receive in order, the events the listener sees, and how
// the stream ends.
struct RetryCase {
    const char *name;
    QList<ScriptedReply> replies; // exactly those the attempts should take
    std::vector<std::string> events;
    std::optional<KvorErrorKind> failure; // none: the stream ends normally
    // Compared only if at least two requests went out. In the rows with a single reply the value
    // has no effect.
    bool sameRequestId;                   // of the first two attempts
};

// Covers when a generation is tried again. A network failure is repeated with the same request id
// as long as no event has arrived, a request id already used up is replaced by a new one, and
// either way the third failure is final. Quota, busy and a running task end the stream on the
// first attempt.
TEST_F(CloudLlmServiceTest, GenerationRetries)
{
    // The connection breaks before the first byte of the body, while the next reply breaks it
    // before the response head. Both count as network failures before any event.
    const ScriptedReply dropped = ScriptedReply::eventStream("data: [DONE]\n").dropAfter(0);
    const ScriptedReply closedEarly = ScriptedReply::eventStream("data: [DONE]\n").dropHead();
    const ScriptedReply complete = ScriptedReply::eventStream(kTaskCreated + kChunk + "data: [DONE]\n");
    // For the chat requests the detail text tells the 409 replies apart: one that contains
    // "completed" means the id is used up and a new one is worth trying, while an empty body means
    // a task is running. After a first event a network failure is final, so the listener never
    // gets the beginning of a stream twice.
    const RetryCase cases[] = {
        {"network before any event", {dropped, complete}, {"task task-9", "text Отчет", "done"}, {}, true},
        {"network three times", {dropped, dropped, dropped}, {}, KvorErrorKind::network, true},
        {"a body that ends before its end and before any event",
         {ScriptedReply::eventStream({}).closeDelimited(), complete},
         {"task task-9", "text Отчет", "done"},
         {},
         true},
        {"closed before the head three times: one request each",
         {closedEarly, closedEarly, closedEarly},
         {},
         KvorErrorKind::network,
         true},
        {"network after an event",
         {ScriptedReply::eventStream(kTaskCreated + kChunk).dropAfter(kTaskCreated.size())},
         {"task task-9"},
         KvorErrorKind::network,
         true},
        {"request id used",
         {ScriptedReply::json(409, {{"detail", "request already completed"}}), complete},
         {"task task-9", "text Отчет", "done"},
         {},
         false},
        {"request id used three times",
         {ScriptedReply::json(409, {{"detail", "completed"}}),
          ScriptedReply::json(409, {{"detail", "completed"}}),
          ScriptedReply::json(409, {{"detail", "completed"}})},
         {},
         KvorErrorKind::conflictCompleted,
         false},
        {"quota", {ScriptedReply::json(429, {{"detail", "Quota exceeded"}})}, {}, KvorErrorKind::quota, true},
        {"busy", {ScriptedReply::json(503, {})}, {}, KvorErrorKind::busy, true},
        {"task already running", {ScriptedReply::json(409, {})}, {}, KvorErrorKind::conflictActive, true},
    };
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The number of chat requests made by earlier rows. The ids from this position on belong
        // to the current row.
        const qsizetype before = server_.requestsTo(kChat).size();
        for (const ScriptedReply &reply : c.replies)
            server_.enqueue("POST", kChat, reply);
        // A new service for each row, so a task or a status left by one row cannot influence the
        // next.
        const test::StreamOutcome outcome =
            collect(service().streamGeneration(QStringLiteral("s"), QStringLiteral("u")));
        EXPECT_EQ(outcome.events, c.events);
        if (c.failure) {
            EXPECT_EQ(outcome.failure<KvorException>().kind(), *c.failure);
        } else {
            EXPECT_TRUE(outcome.done);
        }
        const QList<std::string> ids = requestIds().mid(before);
        // Proves that each scripted reply was taken and that no further attempt was made. A repeat
        // sent by the HTTP layer on its own would also show here. It has to be an ASSERT, since a
        // leftover reply would be served to the next row.
        ASSERT_EQ(ids.size(), c.replies.size());
        if (ids.size() >= 2) {
            EXPECT_EQ(ids[0] == ids[1], c.sameRequestId);
        }
        for (const std::string &id : ids)
            EXPECT_EQ(id.size(), 36u);
    }

    // A failure that is not the cloud's own ends the stream at once.
    server_.enqueue("POST", kChat, ScriptedReply::eventStream("data: \xff\n"));
    // The byte 0xFF cannot occur in UTF-8. The failure is a FormatException and not a
    // KvorException, which keeps it apart from the failures that are retried.
    const test::StreamOutcome malformed =
        collect(service().streamGeneration(QStringLiteral("s"), QStringLiteral("u")));
    EXPECT_EQ(malformed.failure<FormatException>().message(),
              QStringLiteral("Ответ сервера КВОР содержит текст не в кодировке UTF-8."));
    EXPECT_EQ(server_.requestsTo(kChat).size(), requestIds().size());
}

TEST_F(CloudLlmServiceTest, RefusedTokenDuringGenerationIsRenewed)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("old"));
    server_.enqueue("POST", kChat, unauthorized());
    server_.enqueue("POST", kRegister, registered("dev-1", "new"));
    server_.enqueue("POST", kChat, ScriptedReply::eventStream(kChunk + "data: [DONE]\n"));
    const test::StreamOutcome outcome =
        collect(service().streamGeneration(QStringLiteral("s"), QStringLiteral("u")));
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"text Отчет", "done"}));
    EXPECT_EQ(authorizations(kChat), (QByteArrayList{"Device dev-1.old", "Device dev-1.new"}));
    // The repeat after a renewed token is the same request with a new header, so it keeps its id.
    EXPECT_EQ(requestIds()[0], requestIds()[1]);

    // A failing registration ends the stream.
    server_.enqueue("POST", kChat, unauthorized());
    server_.enqueue("POST", kRegister, ScriptedReply::json(500, {}));
    const test::StreamOutcome failed =
        collect(service().streamGeneration(QStringLiteral("s"), QStringLiteral("u")));
    // The listener gets the failure of the registration, not the 401 that led to it.
    EXPECT_EQ(failed.failure<KvorException>().message(), QStringLiteral("Ошибка сервера КВОР (HTTP 500)."));
}

TEST_F(CloudLlmServiceTest, CancellingTheListenerKeepsTheTaskForCancelCurrent)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.enqueue("POST", kChat,
                    ScriptedReply::eventStream(kTaskCreated + kChunk).stallAfter(kTaskCreated.size()));
    server_.setDefault("POST", kChat + "/task-9/cancel", ScriptedReply::json(200, {{"status", "cancelled"}}));
    CloudLlmService cloud = service();

    // Without a task the call finishes normally and sends nothing, so a caller may use it without
    // checking first.
    awaitTask(cloud.cancelCurrent());
    EXPECT_EQ(server_.requests().size(), 0) << "no task yet";

    PushStream<KvorEvent> stream = cloud.streamGeneration(QStringLiteral("s"), QStringLiteral("u"));
    const std::shared_ptr<test::StreamOutcome> outcome = test::listenTo(stream);
    // Waits until the task id has arrived. Otherwise the cancel requests expected below would have
    // no task to name.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !outcome->events.empty(); }));
    stream.cancel();
    EXPECT_TRUE(server_.waitForClientDisconnect(1));

    awaitTask(cloud.cancelCurrent());
    // The first call uses up the remembered task, so the second has nothing left to cancel and
    // only one request is recorded.
    awaitTask(cloud.cancelCurrent());
    const QList<test::RecordedRequest> cancels = server_.requestsTo(kChat + "/task-9/cancel");
    ASSERT_EQ(cancels.size(), 1);
    EXPECT_EQ(cancels[0].header("Authorization"), "Device dev-1.tok-1");
    // A listener that cancelled hears neither a normal end nor a failure.
    EXPECT_FALSE(outcome->ended());
}

TEST_F(CloudLlmServiceTest, FinishedTaskIsNotCancelled)
{
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    CloudLlmService cloud = service();
    // Three ways for a task to end: the end marker, a cancelled event and an error event. Each
    // also ends the stream normally, so an error reported by the service reaches the listener as
    // an event and not as a stream failure. After any of them the task is forgotten, which leaves
    // three chat requests and nothing else.
    for (const QByteArray &end : {QByteArray("data: [DONE]\n"), sse({{"type", "cancelled"}}),
                                  sse({{"type", "error"}, {"error", "x"}})}) {
        server_.enqueue("POST", kChat, ScriptedReply::eventStream(kTaskCreated + end));
        EXPECT_TRUE(collect(cloud.streamGeneration(QStringLiteral("s"), QStringLiteral("u"))).done);
        awaitTask(cloud.cancelCurrent());
    }
    EXPECT_EQ(server_.requests().size(), 3) << "no cancel request";
}

// A task whose stream broke (it stalled, or its connection dropped) still
// runs at the service, which would refuse the next request as running: it is
// cancelled there once, and a failing cancel request is ignored.
TEST_F(CloudLlmServiceTest, ATaskWhoseStreamFailsIsCancelledAtTheService)
{
    struct Case {
        const char *name;
        ScriptedReply reply;
        // Empty when only the kind of failure is checked.
        QString message;
        // The answer to the cancel request. The 500 in the second row must not change the outcome
        // the listener gets.
        int cancelStatus;
    };
    const Case cases[] = {
        {"stalled",
         ScriptedReply::eventStream(kTaskCreated + kChunk).chunked().stallAfter(kTaskCreated.size()),
         QStringLiteral("Сервер КВОР перестал отвечать во время обработки."), 200},
        {"dropped", ScriptedReply::eventStream(kTaskCreated + kChunk).dropAfter(kTaskCreated.size()),
         QString(), 500},
    };
    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Shortens only the wait for stream data, so the stalled row fails after 200 ms. The other
        // time limits keep their defaults.
        CloudLlmService cloud = service({.streamInactivity = std::chrono::milliseconds(200)});
        const qsizetype before = server_.requestsTo(kChat + "/task-9/cancel").size();
        server_.enqueue("POST", kChat, c.reply);
        server_.enqueue("POST", kChat + "/task-9/cancel", ScriptedReply::json(c.cancelStatus, {}));
        const test::StreamOutcome outcome =
            collect(cloud.streamGeneration(QStringLiteral("s"), QStringLiteral("u")));
        EXPECT_EQ(outcome.events, (std::vector<std::string>{"task task-9"}));
        const KvorException failure = outcome.failure<KvorException>();
        EXPECT_EQ(failure.kind(), KvorErrorKind::network);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(failure.message(), c.message);
        }
        // The cancel request may reach the server after the listener has already been told of the
        // failure, so the test waits for it instead of counting at once.
        ASSERT_TRUE(HttpTestServer::waitUntil(
            [&] { return server_.requestsTo(kChat + "/task-9/cancel").size() == before + 1; }));
        EXPECT_EQ(server_.requestsTo(kChat + "/task-9/cancel").last().header("Authorization"),
                  "Device dev-1.tok-1");
        // The service has already cancelled the task by itself, so an explicit cancel finds
        // nothing to do and the count stays the same.
        awaitTask(cloud.cancelCurrent());
        EXPECT_EQ(server_.requestsTo(kChat + "/task-9/cancel").size(), before + 1) << "sent once";
    }
}

// An update brings the remaining count, and the used count is derived from it as limit minus
// remaining. Updates that give no usable result leave the last status as it was.
TEST_F(CloudLlmServiceTest, QuotaUpdatesAdjustTheLastStatus)
{
    CloudLlmService cloud = service();
    // No status has been fetched yet, so there is no limit to subtract from, and the update must
    // not invent a status.
    cloud.applyQuotaUpdate(3);
    EXPECT_FALSE(cloud.lastStatus().has_value());

    storeCredentials(QStringLiteral("dev-1"), QStringLiteral("tok-1"));
    server_.enqueue("GET", kStatus, deviceStatus(10, 1));
    awaitTask(cloud.connect());
    cloud.applyQuotaUpdate(3);
    // With a limit of 10 and 3 remaining, 10 - 3 = 7 are used, in place of the 1 the server
    // reported.
    EXPECT_EQ(cloud.lastStatus()->requestsUsed, 7);
    // Would give 10 - 12 = -2 used requests, so the update is ignored and 7 stays.
    cloud.applyQuotaUpdate(12);
    EXPECT_EQ(cloud.lastStatus()->requestsUsed, 7);
    cloud.applyQuotaUpdate(std::nullopt);
    EXPECT_EQ(cloud.lastStatus()->requestsUsed, 7);
    // A remaining count so far below zero that the difference leaves the
    // integer range changes nothing.
    cloud.applyQuotaUpdate(std::numeric_limits<qint64>::min());
    EXPECT_EQ(cloud.lastStatus()->requestsUsed, 7);
    // The upper edge that is still valid: 10 - 10 = 0 used. The limit itself is not changed by an
    // update.
    cloud.applyQuotaUpdate(10);
    EXPECT_EQ(cloud.lastStatus()->requestsUsed, 0);
    EXPECT_EQ(cloud.lastStatus()->requestsLimit, 10);
    EXPECT_TRUE(cloud.lastStatus()->isActive());
}

} // namespace
} // namespace nuv
