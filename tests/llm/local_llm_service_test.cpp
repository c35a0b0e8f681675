/*
 * Runs the LLM client against a scripted HTTP server and checks both what goes over the wire and
 * what the listener is told. A report takes a model lookup where one is needed, a short probe
 * without streaming and then the streamed request, so replies that tests queue come in pairs:
 * probe first, report second. ChatServer supplies the usual answers, stream() starts a report, and
 * collect() runs it to its end and gathers a StreamOutcome for the assertions. Where the cases of
 * a table script different replies, each gets a server of its own, so recorded requests and unused
 * replies do not mix.
 */
#include "llm/local_llm_service.h"

#include "base/errors.h"
#include "llm/http_client.h"

#include "fakes/http_test_server.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::HttpTestServer;
using test::OrderedJson;
using test::ScriptedReply;

// Gives one line such as data: {"choices":[{"delta":{"content":"a"}}]} with a line feed. With the
// default prefix, 39 bytes stand before the text of a string and 6 after it, so this example is 46
// bytes long. The content may be any JSON value, which lets a test send null or a number.
QByteArray deltaLine(const OrderedJson &content, const char *prefix = "data: ")
{
    return prefix
           + QByteArray::fromStdString(OrderedJson{{"choices", {{{"delta", {{"content", content}}}}}}}.dump())
           + "\n";
}

// A server that answers like llama-server: one model, a probe that says ok,
// and a streamed report of the pieces given.
struct ChatServer {
    HttpTestServer server;
    QByteArray reportBody = deltaLine("Привет") + deltaLine(", мир") + "data: [DONE]\n";

    ChatServer()
    {
        server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
        // Captures this and reads reportBody when a request arrives, so a test may replace the
        // body after construction, but the object must stay where it was built.
        server.setHandler([this](const test::RecordedRequest &request) -> std::optional<ScriptedReply> {
            if (request.path != "/v1/chat/completions")
                return std::nullopt;
            // Probe and report share one path; the stream flag tells them apart. Pieces of five
            // bytes cut the text inside characters: in the default body the text starts at offset
            // 39, so the cut after 40 bytes separates the two bytes of "П".
            if (request.json().value("stream", false))
                return ScriptedReply::eventStream(reportBody).splitEvery(5).withPieceInterval(0ms);
            return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
        });
    }

    // The URL goes only into the field of the chosen provider, so a request that reaches the
    // server shows that the service read the right one.
    LocalLlmSettings local() const
    {
        LocalLlmSettings settings;
        settings.provider = LlmProvider::local;
        settings.localServerUrl = server.urlText("/v1");
        return settings;
    }

    // An empty key means that no authorization header is sent, and an empty model leaves the
    // choice to the server's model list.
    LocalLlmSettings external(const QString &key = {}, const QString &model = {}) const
    {
        LocalLlmSettings settings;
        settings.provider = LlmProvider::external;
        settings.externalServerUrl = server.urlText("/v1");
        settings.apiKey = key;
        settings.externalModel = model;
        return settings;
    }

    // The probe counts too, so a full report leaves two entries: the probe at index 0 and the
    // report last. The model list has another path and is not among them.
    QList<test::RecordedRequest> chatRequests() const { return server.requestsTo("/v1/chat/completions"); }
};

// What one stream told its listener. After a normal end done is true and error is null, after a
// failure the reverse; neither is set only if the wait in collect() ran out.
struct StreamOutcome {
    QStringList pieces;
    std::optional<QString> finishReason; // delivered after the pieces
    bool done = false;
    std::exception_ptr error;

    // An exception_ptr cannot be read directly, so it is rethrown and caught to get its text.
    // error must be set, because std::rethrow_exception needs a non-null pointer.
    QString errorText() const
    {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return nuv::errorText(e);
        }
    }
};

// Listens to the stream until it ends; onPiece may act after each piece.
StreamOutcome collect(PushStream<ChatStreamEvent> stream, std::function<void(const QString &)> onPiece = {})
{
    StreamOutcome outcome;
    bool ended = false;
    // The callbacks hold references to this frame's locals. Both ways of ending set ended, which
    // releases the wait below.
    stream.listen({[&](ChatStreamEvent event) {
                       // Stands before the kind of event is looked at, so a second finish reason
                       // fails here as well as a late piece.
                       EXPECT_FALSE(outcome.finishReason) << "an event after the finish reason";
                       if (const auto *end = std::get_if<ChatFinishReason>(&event)) {
                           outcome.finishReason = end->reason;
                           return;
                       }
                       const QString piece = std::get<QString>(event);
                       outcome.pieces.append(piece);
                       // Runs inside the delivery but after the piece is stored, so a callback
                       // that cancels still leaves this piece in the outcome.
                       if (onPiece)
                           onPiece(piece);
                   },
                   [&] { outcome.done = ended = true; },
                   [&](std::exception_ptr error) {
                       outcome.error = error;
                       ended = true;
                   }});
    // An EXPECT, because ASSERT cannot be used in a function that returns a value, and because the
    // cancel below has to run even when the wait failed.
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return ended; }));
    stream.cancel(); // nothing reaches this frame's variables after it returns
    return outcome;
}

// The prompts are fixed, as the first test compares the request with them byte for byte. The
// default argument is evaluated at each call, so every call without a token gets a fresh one and
// no cancel carries over.
StreamOutcome
stream(const LocalLlmService &service, const LocalLlmSettings &settings,
       std::shared_ptr<LlmRequestCancellation> token = std::make_shared<LlmRequestCancellation>())
{
    return collect(service.streamText(token, settings, QStringLiteral("Системный промпт"),
                                      QStringLiteral("Текст беседы")));
}

TEST(LocalLlmServiceTest, StreamsAReportFromTheLocalServerWithTheProtocolsRequests)
{
    ChatServer chat;
    const StreamOutcome outcome = stream(LocalLlmService(), chat.local());

    EXPECT_EQ(outcome.pieces, QStringList({QStringLiteral("Привет"), QStringLiteral(", мир")}));
    EXPECT_TRUE(outcome.done);
    // The probe comes first and the report second. The ASSERT on the count protects the indexing
    // after it.
    const auto requests = chat.chatRequests();
    ASSERT_EQ(requests.size(), 2);
    // Whole bodies are compared as bytes, so the order of the keys matters too. The probe asks for
    // 4 tokens without streaming, the report for 4096 with it.
    EXPECT_EQ(requests[0].body,
              R"({"model":"qwen","messages":[{"role":"user","content":"Ответь одним словом: ok"}],)"
              R"("temperature":0,"max_tokens":4,"stream":false})");
    EXPECT_EQ(requests[1].body,
              R"({"model":"qwen","messages":[{"role":"system","content":"Системный промпт"},)"
              R"({"role":"user","content":"Текст беседы"}],"temperature":0,"max_tokens":4096,)"
              R"("stream":true})");
    // Goes over the model list request as well as the two posts; only the posts are held to a
    // content type.
    for (const auto &request : chat.server.requests()) {
        EXPECT_FALSE(request.hasHeader("authorization")) << request.path.toStdString();
        if (request.method == "POST") {
            EXPECT_EQ(request.header("content-type"), "application/json; charset=utf-8");
        }
    }
    EXPECT_TRUE(chat.server.waitForAllClosed());
}

TEST(LocalLlmServiceTest, SendsTheBearerKeyOnlyToTheExternalServer)
{
    struct Case {
        const char *name;
        bool externalProvider;
        QString key;
        QByteArray expected; // empty: no header
    };
    // The key is trimmed: "  sk-1  " goes out as "Bearer sk-1". Blanks alone count as no key, and
    // then the header is left out rather than sent without a value.
    const Case cases[] = {
        {"external with a key", true, QStringLiteral("  sk-1  "), "Bearer sk-1"},
        {"external with blanks only", true, QStringLiteral("   "), ""},
        {"local with a key", false, QStringLiteral("sk-1"), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        LocalLlmSettings settings =
            c.externalProvider ? chat.external(c.key, QStringLiteral("m")) : chat.local();
        // local() leaves the key unset, so it is put in here. The third case then shows that the
        // provider decides about the header, not the mere presence of a key.
        settings.apiKey = c.key;
        EXPECT_TRUE(stream(LocalLlmService(), settings).done);
        // Without a recorded request the loop below would check nothing and pass.
        ASSERT_FALSE(chat.server.requests().isEmpty());
        for (const auto &request : chat.server.requests()) {
            EXPECT_EQ(request.hasHeader("authorization"), !c.expected.isEmpty());
            EXPECT_EQ(request.header("authorization"), c.expected);
        }
    }
}

TEST(LocalLlmServiceTest, ReadsStreamLinesAsTheProtocolSays)
{
    struct Case {
        const char *name;
        QByteArray body;
        QStringList pieces;
    };
    // Only a lower-case "data:" at the very start of a line counts, and the blank after it is
    // optional. Lines that are not JSON or hold no text (empty choices, an empty delta, "" or
    // null) are skipped without ending the stream. The number 42 becomes "42", and message.content
    // is used where delta gives no text. The return in "ё\r" is escaped inside the JSON and stays,
    // unlike a raw one at the end of a line. Nothing after [DONE] is delivered.
    const Case cases[] = {
        {"prefixes, comments and shapes, split inside characters",
         deltaLine("без пробела", "data:") + deltaLine("с пробелом") + deltaLine("x", " data: ")
             + deltaLine("x", "DATA: ") + "event: message\n" + ": комментарий\n" + "data:\n"
             + "data: не json\n" + "data: {\"choices\":[]}\n" + "data: {\"choices\":[{\"delta\":{}}]}\n"
             + deltaLine("") + deltaLine(OrderedJson()) + deltaLine(42) + deltaLine("ё\r", "data: \t")
             + R"(data: {"choices":[{"message":{"content":"целиком"}}]})"
               "\n"
             + R"(data: {"choices":[{"delta":"строка","message":{"content":"запасной"}}]})"
               "\n"
             + "data:[DONE]\n" + deltaLine("после конца"),
         {QStringLiteral("без пробела"), QStringLiteral("с пробелом"), QStringLiteral("42"),
          QStringLiteral("ё\r"), QStringLiteral("целиком"), QStringLiteral("запасной")}},
        {"CR LF lines and [DONE] with a blank",
         deltaLine("а").replace("\n", "\r\n") + "data: [DONE] \r\n",
         {QStringLiteral("а")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        // Goes through the handler and its five-byte pieces, so each body also tests how lines and
        // characters are joined across reads.
        chat.reportBody = c.body;
        const StreamOutcome outcome = stream(LocalLlmService(), chat.local());
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.pieces, c.pieces);
    }
}

// The server's reason for the end of the answer comes last: "length" says
// that it was cut at the request's limit of 4096 tokens.
TEST(LocalLlmServiceTest, TheFinishReasonComesAfterThePiecesAndEndsTheStream)
{
    // Like deltaLine(), with a finish_reason beside the delta. A default OrderedJson makes the
    // reason null.
    const auto finishing = [](const char *content, const OrderedJson &reason) {
        return "data: "
               + QByteArray::fromStdString(
                   OrderedJson{{"choices", {{{"delta", {{"content", content}}}, {"finish_reason", reason}}}}}
                       .dump())
               + "\n";
    };
    struct Case {
        const char *name;
        QByteArray body;
        QStringList pieces;
        std::optional<QString> reason;
    };
    // Text in the finishing line is delivered before the reason, and empty text gives no piece.
    // After a reason "лишнее" is dropped, and the stream ends well even where no [DONE] follows. A
    // null reason ends nothing, so "б" still arrives.
    const Case cases[] = {
        {"cut at the limit, in the last piece's own line",
         deltaLine("начало") + finishing(" и конец", "length") + deltaLine("лишнее") + "data: [DONE]\n",
         {QStringLiteral("начало"), QStringLiteral(" и конец")},
         QStringLiteral("length")},
        {"cut at the limit, in a line of its own",
         deltaLine("начало") + finishing("", "length") + "data: [DONE]\n",
         {QStringLiteral("начало")},
         QStringLiteral("length")},
        {"complete",
         deltaLine("всё") + finishing("", "stop"),
         {QStringLiteral("всё")},
         QStringLiteral("stop")},
        {"a null reason goes on to [DONE]",
         finishing("а", OrderedJson()) + deltaLine("б") + "data: [DONE]\n",
         {QStringLiteral("а"), QStringLiteral("б")},
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        chat.reportBody = c.body;
        const StreamOutcome outcome = stream(LocalLlmService(), chat.local());
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.pieces, c.pieces);
        // Stays empty when [DONE] alone ended the stream.
        EXPECT_EQ(outcome.finishReason, c.reason);
    }
}

TEST(LocalLlmServiceTest, BadRepliesEndTheStreamWithTheirMessage)
{
    struct Case {
        const char *name;
        ScriptedReply report;
        QString error; // a prefix of the error's text form
    };
    // Error bodies and stream lines are decoded differently: a bad byte in the body of a 500
    // becomes U+FFFD, so the message can still be shown, while one in a stream line fails with
    // FormatException. The drop after 20 bytes falls inside the first line of 46, and the text
    // expected there stops at the bracket, since the reason in it is not fixed here. An error with
    // a code names the code; bare text gets the general wording.
    const Case cases[] = {
        {"status 404 with an HTML body",
         ScriptedReply::text(404, "<html><body>Not Found</body></html>", "text/html"),
         QStringLiteral("Exception: LLM вернула 404: <html><body>Not Found</body></html>")},
        {"status 500 with a body that is not UTF-8",
         ScriptedReply::text(500, "<p>\xE9rreur</p>", "text/html"),
         QStringLiteral("Exception: LLM вернула 500: <p>\uFFFDrreur</p>")},
        {"malformed UTF-8 in a line",
         ScriptedReply::eventStream(deltaLine("a") + "data: \xC3\x28\n" + deltaLine("b")),
         QStringLiteral("FormatException: ")},
        {"a character cut off at the end of the body",
         ScriptedReply::eventStream(deltaLine("a") + "data: \xD0"), QStringLiteral("FormatException: ")},
        {"a connection dropped while streaming",
         ScriptedReply::eventStream(deltaLine("a") + deltaLine("b")).dropAfter(20),
         QStringLiteral("Exception: Ошибка соединения с сервером (")},
        {"an error the server sends inside the stream",
         ScriptedReply::eventStream(deltaLine("a")
                                    + R"(data: {"error":{"code":500,"message":)"
                                      R"("Контекст переполнен","type":"server_error"}})"
                                      "\n\n"
                                    + deltaLine("b") + "data: [DONE]\n"),
         QStringLiteral("Exception: LLM вернула 500: Контекст переполнен")},
        {"an error as bare text, without a code",
         ScriptedReply::eventStream(deltaLine("a")
                                    + R"(data: {"error":"model is loading"})"
                                      "\n"),
         QStringLiteral("Exception: LLM вернула ошибку: model is loading")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        // Both requests post to the same path, so the order of the queue alone pairs them: the
        // first reply lets the probe pass, the second is the one under test.
        chat.server.enqueue("POST", "/v1/chat/completions",
                            ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
        chat.server.enqueue("POST", "/v1/chat/completions", c.report);
        const StreamOutcome outcome = stream(LocalLlmService(), chat.local());
        // Lines after the error, [DONE] among them, must not turn the failure into a normal end.
        EXPECT_FALSE(outcome.done);
        // errorText() needs a stored error. A failed ASSERT leaves the whole test, so the cases
        // after it do not run.
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.errorText().startsWith(c.error)) << outcome.errorText().toStdString();
    }
}

// A line long enough to be checked and decoded off the event loop (a whole
// report in one piece) says what a short one says, in its place among the
// others.
TEST(LocalLlmServiceTest, ALongStreamLineIsReadLikeAShortOne)
{
    const QString longPiece = QString(150000, u'ж') + QStringLiteral(" конец");
    const QByteArray longLine = deltaLine(longPiece.toStdString());
    QByteArray malformed = longLine;
    // The text starts at offset 39, so offset 100000 lies between the two bytes of a letter. C3
    // also opens a sequence that 28 cannot continue.
    malformed.insert(100000, "\xC3\x28");
    struct Case {
        const char *name;
        QByteArray body;
        QStringList pieces;
        QString error; // a prefix of the error's text form; empty: the stream ends normally
    };
    // A short line after the long one must neither overtake it nor be delivered once the long one
    // has failed, so "б" is expected in the first case only.
    const Case cases[] = {
        {"between short lines, ending in CR LF",
         deltaLine("а") + QByteArray(longLine).replace("\n", "\r\n") + deltaLine("б") + "data: [DONE]\n",
         {QStringLiteral("а"), longPiece, QStringLiteral("б")},
         {}},
        {"malformed UTF-8 inside it",
         deltaLine("а") + malformed + deltaLine("б") + "data: [DONE]\n",
         {QStringLiteral("а")},
         QStringLiteral("FormatException: ")},
        {"an error the server sends in it",
         deltaLine("а") + R"(data: {"error":{"code":500,"message":")" + QByteArray(100000, 'x') + "\"}}\n"
             + deltaLine("б") + "data: [DONE]\n",
         {QStringLiteral("а")},
         QStringLiteral("Exception: LLM вернула 500: xxx")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        chat.server.enqueue("POST", "/v1/chat/completions",
                            ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
        // Queued without splitEvery(): in pieces of five bytes the long line alone would make
        // 60012 of them.
        chat.server.enqueue("POST", "/v1/chat/completions", ScriptedReply::eventStream(c.body));
        const StreamOutcome outcome = stream(LocalLlmService(), chat.local());
        EXPECT_EQ(outcome.pieces, c.pieces);
        EXPECT_EQ(outcome.done, c.error.isEmpty());
        if (!c.error.isEmpty()) {
            ASSERT_TRUE(outcome.error);
            // The message may carry the server's 100000 letters, so a failure prints only the
            // first 80 characters.
            EXPECT_TRUE(outcome.errorText().startsWith(c.error))
                << outcome.errorText().left(80).toStdString();
        }
    }
}

// A report is complete only when the stream's own end arrived ("[DONE]" or a
// finish reason). Cut off anywhere before, with whichever framing, it fails as
// a broken connection after the pieces that did arrive; whether the cut shows
// in the framing (a missing last chunk, a short length) or not (the end of a
// body without length) makes no difference.
TEST(LocalLlmServiceTest, AStreamCutOffBeforeItsEndFailsAsABrokenConnection)
{
    // The cuts below are counted from these sizes: 53 bytes for first, 51 for second and 13 for
    // done, 117 together.
    const QByteArray first = deltaLine("один");
    const QByteArray second = deltaLine("два");
    const QByteArray done = "data: [DONE]\n";
    const QByteArray finished = R"(data: {"choices":[{"delta":{"content":"три"},"finish_reason":"stop"}]})"
                                "\n";
    const QByteArray body = first + second + done;
    const QStringList both = {QStringLiteral("один"), QStringLiteral("два")};
    struct Cut {
        const char *name;
        QByteArray whole; // what the server means to send
        qsizetype sent;   // how much of it goes out before the cut
        QStringList pieces;
        bool complete;
    };
    // The cut at 53 + 51 + 9 = 113 bytes ends in "data: [DO". The one at 116 sends all of [DONE]
    // except its line feed and still counts as broken, because a last line without its end is not
    // taken as the end of the stream. Once a finish reason has arrived, the missing [DONE] no
    // longer matters.
    const Cut cuts[] = {
        {"before any byte", body, 0, {}, false},
        {"inside the first line", body, 12, {}, false},
        {"after the first line", body, first.size(), {QStringLiteral("один")}, false},
        {"inside [DONE]", body, first.size() + second.size() + 9, both, false},
        {"before the line end of [DONE]", body, body.size() - 1, both, false},
        {"after [DONE]", body, body.size(), both, true},
        {"after a finish reason, before [DONE]",
         first + finished + done,
         first.size() + finished.size(),
         {QStringLiteral("один"), QStringLiteral("три")},
         true},
    };
    // How the body is framed and how the cut shows: dropped connections
    // under a framing that tells, and bodies that end in good order.
    const std::pair<const char *, std::function<ScriptedReply(const Cut &)>> framings[] = {
        {"chunked, connection dropped",
         [](const Cut &c) { return ScriptedReply::eventStream(c.whole).chunked().dropAfter(c.sent); }},
        {"with its length, connection dropped",
         [](const Cut &c) { return ScriptedReply::eventStream(c.whole).dropAfter(c.sent); }},
        {"chunked, ended in order",
         [](const Cut &c) { return ScriptedReply::eventStream(c.whole.left(c.sent)).chunked(); }},
        {"ended by closing the connection",
         [](const Cut &c) { return ScriptedReply::eventStream(c.whole.left(c.sent)).closeDelimited(); }},
    };
    // Every cut is tried under every framing. What is expected is stored in Cut alone, so the
    // framing cannot change the result.
    for (const auto &[framing, reply] : framings) {
        for (const Cut &cut : cuts) {
            SCOPED_TRACE(std::string(framing) + ", " + cut.name);
            ChatServer chat;
            chat.server.enqueue(
                "POST", "/v1/chat/completions",
                ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
            chat.server.enqueue("POST", "/v1/chat/completions", reply(cut));
            const StreamOutcome outcome = stream(LocalLlmService(), chat.local());
            // Checked for failures too: whole lines before the cut give their pieces, and the
            // partial line at the cut gives none.
            EXPECT_EQ(outcome.pieces, cut.pieces);
            if (cut.complete) {
                EXPECT_TRUE(outcome.done);
            } else if (!outcome.error) {
                // Does not leave the test, so the other combinations still run, and errorText() is
                // not called without an error.
                ADD_FAILURE() << "the stream ended as complete";
            } else {
                // One sentence: the reason in brackets, a full stop at the end.
                EXPECT_TRUE(outcome.errorText().startsWith(
                    QStringLiteral("Exception: Ошибка соединения с сервером (")))
                    << outcome.errorText().toStdString();
                EXPECT_TRUE(outcome.errorText().endsWith(QStringLiteral(").")))
                    << outcome.errorText().toStdString();
            }
        }
    }
}

TEST(LocalLlmServiceTest, ResolvesTheModel)
{
    struct Case {
        const char *name;
        bool externalProvider;
        QString externalModel;
        ScriptedReply models;
        QString sent; // the model of the report; empty when the report must fail
    };
    // Three kinds of entry that name no model: a blank id, a null id and no id at all.
    const OrderedJson unusable = {{"data", {{{"id", "  "}}, {{"id", nullptr}}, {{"name", "x"}}}}};
    // The providers differ when the list gives no usable id: local goes on under the name "local",
    // external fails and asks for a model to be entered. Names are trimmed, " m2 " to "m2", and
    // the number 7 is taken as "7". The configured "gpt" is used although the list does not offer
    // it.
    const Case cases[] = {
        {"local: first usable id",
         false,
         {},
         ScriptedReply::json(200, {{"data", {{{"id", " "}}, {{"id", 7}}}}}),
         QStringLiteral("7")},
        {"local: list fails", false, {}, ScriptedReply::text(500, "boom"), QStringLiteral("local")},
        {"local: list empty",
         false,
         {},
         ScriptedReply::json(200, {{"data", OrderedJson::array()}}),
         QStringLiteral("local")},
        {"local: not JSON", false, {}, ScriptedReply::text(200, "<html>"), QStringLiteral("local")},
        {"external: configured model", true, QStringLiteral(" gpt "), ScriptedReply::json(200, unusable),
         QStringLiteral("gpt")},
        {"external: blank model, first usable id", true, QStringLiteral(" "),
         ScriptedReply::json(200, {{"data", {{{"id", " "}}, {{"id", " m2 "}}}}}), QStringLiteral("m2")},
        {"external: blank model, no usable id", true, {}, ScriptedReply::json(200, unusable), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer chat;
        chat.server.setDefault("GET", "/v1/models", c.models);
        const LocalLlmSettings settings =
            c.externalProvider ? chat.external({}, c.externalModel) : chat.local();
        const StreamOutcome outcome = stream(LocalLlmService(), settings);
        // Without a model the report fails before the probe, so no chat request may be recorded.
        // isRunning() answers false here instead of throwing.
        if (c.sent.isEmpty()) {
            EXPECT_EQ(outcome.errorText(),
                      QStringLiteral(
                          "Exception: Не удалось определить модель внешнего API. Укажите модель вручную."));
            EXPECT_FALSE(awaitTask(LocalLlmService().isRunning(settings)));
            EXPECT_TRUE(chat.chatRequests().isEmpty());
            continue;
        }
        EXPECT_TRUE(outcome.done);
        const auto requests = chat.chatRequests();
        ASSERT_EQ(requests.size(), 2);
        // Probe and report must name the same model, otherwise the probe would say nothing about
        // the one that writes the report.
        for (const auto &request : requests)
            EXPECT_EQ(QString::fromStdString(request.json().value("model", "")), c.sent);
    }
}

TEST(LocalLlmServiceTest, ConnectionProblemsGiveTheProtocolsMessages)
{
    ChatServer chat;
    chat.server.setHandler([](const test::RecordedRequest &) { return ScriptedReply::text(503, "busy"); });
    // Has to live as long as the cases below, which connect to its port and expect to be refused.
    const test::RefusingPort refusing;
    LocalLlmSettings refused = chat.local();
    // Has neither scheme nor path, yet the expected message shows the full address ending in /v1,
    // so the service must complete it.
    refused.localServerUrl = QStringLiteral("127.0.0.1:%1").arg(refusing.port());
    LocalLlmSettings noExternalUrl = chat.external({}, QStringLiteral("m"));
    noExternalUrl.externalServerUrl.clear();
    // Differs from noExternalUrl in the provider alone, so the different message comes from that.
    LocalLlmSettings kvor = noExternalUrl;
    kvor.provider = LlmProvider::kvor;

    struct Case {
        const char *name;
        LocalLlmSettings settings;
        QString error;
    };
    const Case cases[] = {
        {"probe answers 503", chat.local(),
         QStringLiteral("Нет связи с LLM-сервером: ") + chat.server.urlText("/v1")},
        {"refused, URL normalised", refused,
         QStringLiteral("Нет связи с LLM-сервером: ") + refusing.urlText("/v1")},
        {"no external URL", noExternalUrl, QStringLiteral("Укажите адрес внешнего API.")},
        {"cloud provider", kvor, QStringLiteral("Локальный LLM-сервер не настроен.")},
    };
    const LocalLlmService service;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same problem shows in two ways: the stream ends with the full message, while
        // testConnection() and isRunning() turn it into false.
        EXPECT_EQ(stream(service, c.settings).errorText(), QStringLiteral("Exception: ") + c.error);
        EXPECT_FALSE(awaitTask(service.testConnection(c.settings)));
        EXPECT_FALSE(awaitTask(service.isRunning(c.settings)));
    }
}

TEST(LocalLlmServiceTest, ChecksDecideOnWhatTheyNeedAndCloseWithinTheirTimeOut)
{
    ChatServer chat;
    // The model list never finishes its body, the probe's body never
    // finishes either: the list gives up at its time-out, the probe decides
    // on its status.
    chat.server.setDefault("GET", "/v1/models",
                           ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}).stallAfter(5));
    chat.server.setHandler([](const test::RecordedRequest &) {
        return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}).stallAfter(3);
    });
    // The list's limit is short because the test waits it out in full. The 3 s allowed below
    // exceed the limits of list and probe together.
    const LocalLlmService service({.modelList = 100ms, .probe = 1s, .report = 1s});

    EXPECT_TRUE(awaitTask(service.testConnection(chat.local()), 3s));
    const auto probes = chat.chatRequests();
    ASSERT_EQ(probes.size(), 1);
    // The stalled list would have named "qwen"; "local" shows that it was given up and the check
    // went on with the fallback name.
    EXPECT_EQ(QString::fromStdString(probes[0].json().value("model", "")), QStringLiteral("local"));
    // The server is still holding back the rest of the body, so the service has to be the one that
    // closes.
    EXPECT_TRUE(chat.server.waitForClientDisconnect(probes[0].connection));
    EXPECT_TRUE(chat.server.waitForAllClosed());
}

TEST(LocalLlmServiceTest, TheReportTimeOutLimitsOnlyTheHead)
{
    ChatServer chat;
    chat.server.enqueue("POST", "/v1/chat/completions",
                        ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
    // The probe passes under its own limit of 1 s; the report's head is held back, so the 50 ms
    // limit is the one that ends the stream.
    chat.server.enqueue("POST", "/v1/chat/completions", ScriptedReply::eventStream("").stallHead());
    const LocalLlmService service({.modelList = 1s, .probe = 1s, .report = 50ms});
    EXPECT_EQ(stream(service, chat.local()).errorText(),
              QStringLiteral("Exception: Сервер не ответил вовремя."));

    // A body that takes twice the head limit still arrives whole. The limit
    // leaves the head a wide margin, so a loaded machine does not trip it.
    chat.reportBody = deltaLine("медленно") + deltaLine("но верно") + "data: [DONE]\n";
    // Rounds the number of pieces up: 134 bytes make (134 + 9) / 10 = 14 pieces, and 600 / 14
    // gives 42 ms in whole milliseconds. The body then takes well over 500 ms against a head limit
    // of 300 ms.
    const auto pieceInterval = 600ms / ((chat.reportBody.size() + 9) / 10);
    chat.server.setHandler([&chat, pieceInterval](const test::RecordedRequest &request) {
        if (request.json().value("stream", false))
            return ScriptedReply::eventStream(chat.reportBody)
                .splitEvery(10)
                .withPieceInterval(pieceInterval);
        return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
    });
    const LocalLlmService roomyService({.modelList = 2s, .probe = 2s, .report = 300ms});
    const StreamOutcome slow = stream(roomyService, chat.local());
    EXPECT_TRUE(slow.done);
    EXPECT_EQ(slow.pieces, QStringList({QStringLiteral("медленно"), QStringLiteral("но верно")}));
}

TEST(LocalLlmServiceTest, CancellingTheTokenStopsEveryStepWithTheCancellationFailure)
{
    const QString stopped = QStringLiteral("Генерация остановлена.");
    const LocalLlmService service;
    {
        SCOPED_TRACE("while streaming: the connection is torn down at once");
        ChatServer chat;
        chat.reportBody = deltaLine("первый") + deltaLine("второй");
        chat.server.setHandler([&chat](const test::RecordedRequest &request) {
            // Exactly the first line goes out, 57 bytes, and then the server holds still. The
            // second piece cannot slip in, and only the cancel can end the wait.
            if (request.json().value("stream", false))
                return ScriptedReply::eventStream(chat.reportBody).stallAfter(deltaLine("первый").size());
            return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
        });
        auto token = std::make_shared<LlmRequestCancellation>();
        const StreamOutcome outcome = collect(service.streamText(token, chat.local(), {}, {}),
                                              [&](const QString &) { token->cancel(); });
        EXPECT_EQ(outcome.pieces, QStringList({QStringLiteral("первый")}));
        // The text stands without the "Exception: " that the connection failures carry.
        EXPECT_EQ(outcome.errorText(), stopped);
        EXPECT_TRUE(chat.server.waitForClientDisconnect(chat.chatRequests().last().connection));
    }
    {
        SCOPED_TRACE("while the probe waits for its head");
        ChatServer chat;
        chat.server.setHandler(
            [](const test::RecordedRequest &) { return ScriptedReply::text(200, "").stallHead(); });
        auto token = std::make_shared<LlmRequestCancellation>();
        auto probe = service.ensureConnected(chat.local(), token);
        // Waits until the probe is under way; an earlier cancel would test a different step.
        ASSERT_TRUE(chat.server.waitForRequests(2));
        token->cancel();
        EXPECT_THROW(awaitTask(std::move(probe)), LlmRequestCancelledException);
        EXPECT_TRUE(chat.server.waitForAllClosed());
    }
    {
        SCOPED_TRACE("the yes/no check: no, with its connections closed at once");
        ChatServer chat;
        chat.server.setHandler(
            [](const test::RecordedRequest &) { return ScriptedReply::text(200, "").stallHead(); });
        auto token = std::make_shared<LlmRequestCancellation>();
        auto check = service.isRunning(chat.local(), token);
        ASSERT_TRUE(chat.server.waitForRequests(2)); // the model list, then the probe
        token->cancel();
        // Checked before the task is awaited: the connections must close on the cancel itself, not
        // when the result is fetched.
        EXPECT_TRUE(chat.server.waitForAllClosed());
        EXPECT_FALSE(awaitTask(std::move(check)));
    }
    {
        SCOPED_TRACE("before anything is sent");
        ChatServer chat;
        auto token = std::make_shared<LlmRequestCancellation>();
        token->cancel();
        EXPECT_EQ(stream(service, chat.local(), token).errorText(), stopped);
        // Unlike isRunning() above, testConnection() throws on a cancelled token, so a stop is not
        // mistaken for a server that cannot be reached.
        EXPECT_THROW(awaitTask(service.testConnection(chat.local(), token)), LlmRequestCancelledException);
        EXPECT_THROW(awaitTask(service.ensureConnected(chat.local(), token)), LlmRequestCancelledException);
        // Not even the model list may be asked for.
        EXPECT_TRUE(chat.server.requests().isEmpty());
    }
}

TEST(LocalLlmServiceTest, ListenerCancelStopsDeliveryAndClosesTheConnection)
{
    ChatServer chat;
    chat.reportBody = deltaLine("один") + deltaLine("два") + deltaLine("три");
    chat.server.setHandler([&chat](const test::RecordedRequest &request) {
        // The stall comes 5 bytes into the second line, after 58 bytes in all, so a line is still
        // unfinished when the listener cancels.
        if (request.json().value("stream", false))
            return ScriptedReply::eventStream(chat.reportBody).stallAfter(deltaLine("один").size() + 5);
        return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
    });
    // The service is a temporary and is gone after this statement, so the stream has to work
    // without it.
    PushStream<ChatStreamEvent> report =
        LocalLlmService().streamText(std::make_shared<LlmRequestCancellation>(), chat.local(), {}, {});
    QStringList pieces;
    bool ended = false;
    report.listen({[&](ChatStreamEvent event) {
                       pieces.append(std::get<QString>(event));
                       // Called from inside the stream's own callback, which the stream must
                       // allow.
                       report.cancel();
                   },
                   [&] { ended = true; }, [&](std::exception_ptr) { ended = true; }});
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !pieces.isEmpty(); }));
    report.cancel(); // idempotent; keeps a failed wait from leaving the stream running
    EXPECT_TRUE(chat.server.waitForClientDisconnect(chat.chatRequests().last().connection));
    // The condition never holds, so the result is ignored. The wait only lets events run for 20
    // ms, so that a late piece or end would show in the checks below.
    HttpTestServer::waitUntil([] { return false; }, 20ms);
    EXPECT_EQ(pieces, QStringList({QStringLiteral("один")}));
    // A cancel by the listener ends in silence, with neither the done nor the error callback,
    // whereas cancelling the token delivers an error.
    EXPECT_FALSE(ended);
}

} // namespace
} // namespace nuv
