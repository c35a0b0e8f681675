// The report request from start to end against the scripted external server
// and the scripted cloud service.

#include "workspace/workspace_text.h"
#include "workspace_test_support.h"

#include <cstdint>
#include <functional>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nuv::test {
namespace {

#ifndef _WIN32
// Whether `ask` answers yes without reading `text`: it is asked in a child
// process in which the text's pages but the first and the last (its ends)
// cannot be read, so that going through the text, or copying it, ends the
// child.
bool answersWithoutReading(const QString &text, const std::function<bool()> &ask)
{
    // The child has its own copy of the address space, so protecting pages there leaves the
    // parent's text readable. Only the calling thread goes on in the child, so `ask` must not wait
    // for another thread or for an event.
    const pid_t child = fork();
    if (child == 0) {
        const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(text.constData());
        const std::uintptr_t end = begin + std::uintptr_t(text.size()) * sizeof(QChar);
        // Rounded up to a page boundary, then one page further on, so the start of the text stays
        // readable. With pages of 4096 and a text at address 5000: 9095 / 4096 gives 2, so 8192,
        // plus 4096 makes 12288.
        const std::uintptr_t from = (begin + page - 1) / page * page + page;
        // The same from the other end: rounded down, then one page back. A text of 4,000,001
        // characters at address 5000 ends at 8005002, which rounds down to 8003584 and gives
        // 7999488. An answer that looks at the last characters alone still passes.
        const std::uintptr_t to = end / page * page - page;
        // A text too short to have a whole page between its ends leaves nothing to protect. That
        // ends with code 3, so a short text makes the check fail instead of passing for nothing.
        if (to <= from || mprotect(reinterpret_cast<void *>(from), to - from, PROT_NONE) != 0)
            _exit(3);
        // _exit, not exit or a return: the child must not run the exit handlers and static
        // destructors it copied from the test program, nor flush its buffered output a second
        // time.
        _exit(ask() ? 0 : 4);
    }
    int status = 0;
    // Neither a failed fork nor a failed wait counts as a yes. waitpid also reaps the child, so
    // none is left behind.
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    // Touching a protected page kills the child with a signal, and then WIFEXITED is false. Code 0
    // therefore means both that nothing protected was touched and that `ask` said yes.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// One event of a streamed chat answer: for "Отчет" it is `data:
// {"choices":[{"delta":{"content":"Отчет"}}]}` and the blank line that ends an event. The tests
// also take its size in bytes as the point where a stream stalls or drops, so they must build it
// from the same text as the reply.
QByteArray deltaLine(const QString &content)
{
    return "data: "
           + QByteArray::fromStdString(
               OrderedJson{{"choices", {{{"delta", {{"content", content.toStdString()}}}}}}}.dump())
           + "\n\n";
}

// A last piece that names the reason the answer ended.
QByteArray finishLine(const QString &content, const char *reason)
{
    // The reason stands beside the delta in the same choice, so this piece can carry text as well
    // as end the answer. With "length" the answer was cut, with "stop" it is whole.
    return "data: "
           + QByteArray::fromStdString(OrderedJson{
               {"choices", {{{"delta", {{"content", content.toStdString()}}}, {"finish_reason", reason}}}}}
                                           .dump())
           + "\n\n";
}

// Expected texts are compared in full, so a change of wording in the program has to be made here
// too. Some tests spell the same texts out in place.
const QString kCutAtLimit = QStringLiteral("Отчет обрезан: достигнут предел длины ответа модели.");
const QString kStopped = QStringLiteral("Генерация остановлена.");
const QString kReportCalledOff = QStringLiteral("Подключение к LLM отменено. Отчет не формировался.");
const QString kNoResultYet = QStringLiteral("Результат не формировался");

// Gives each piece an event of its own, in order, and closes the stream with the [DONE] mark. An
// empty list makes a stream that ends without any text.
QByteArray report(const QStringList &pieces)
{
    QByteArray body;
    for (const QString &piece : pieces)
        body += deltaLine(piece);
    return body + "data: [DONE]\n\n";
}

// The cloud sends its own events (task, queue, errors) and the pieces of the answer in the same
// framing, so both go through here. Events are joined with + into one body, and the joined size
// serves as a stall point.
QByteArray cloudEvent(const OrderedJson &payload)
{
    return ScriptedReply::sseData(payload);
}

// Both the connection probe and the report post to this path; the "stream" field of the request
// tells them apart.
const QByteArray kChat = "/v1/chat/completions";
const QByteArray kCloudChat = "/api/v1/cloud/chat/completions";
const QByteArray kCloudStatus = "/api/v1/devices/status";
const QByteArray kCloudRegister = "/api/v1/devices/register";

// Each test scripts the server, starts the state over it and then presses the buttons by calling
// the state's methods. Replies are chosen when a request arrives, so a test can queue them after
// the start, as long as it does so before the request they are meant for.
class GenerationTest : public WorkspaceTest {
protected:
    // One server plays both parts: the external server under /v1 and the cloud under /api/v1. Its
    // record of requests is what the tests count to prove that something was, or was not, sent.
    HttpTestServer server;
    // The probe of a connection check answers ok; report requests take the
    // queued replies, else this one.
    QByteArray reportBody = report({QStringLiteral("| Тема | Содержание |\n"), QStringLiteral("Отчет")});
    // Answers the next report requests, in turn, before reportBody does.
    std::deque<ScriptedReply> reportReplies;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
        // Reads the members at the time of the request, not at SetUp, so replies queued later in a
        // test take effect. For paths other than the chat it gives no reply of its own and leaves
        // them to the scripted defaults and queues.
        server.setHandler([this](const RecordedRequest &request) -> std::optional<ScriptedReply> {
            if (request.path != kChat)
                return std::nullopt;
            // The probe does not ask for a stream. A missing field counts as false, so a request
            // without it is answered as a probe and uses up no report reply.
            if (request.json().value("stream", false)) {
                if (!reportReplies.empty()) {
                    // Copied before pop_front, which destroys the element a reference would point
                    // to.
                    ScriptedReply reply = reportReplies.front();
                    reportReplies.pop_front();
                    return reply;
                }
                // Pieces of 16 bytes are shorter than an event, so events arrive broken up, and a
                // cut may fall inside a two-byte Cyrillic letter. The reader has to put them
                // together again before it decodes them.
                return ScriptedReply::eventStream(reportBody).splitEvery(16).withPieceInterval(0ms);
            }
            return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
        });
        // Written before a test starts the state, which takes the profile from the file. The
        // topic's name is later looked for in the prompt.
        writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    }

    // model: the external server's; empty: its first in the model list.
    void startWith(const char *provider, bool withTranscript = true, const char *model = "qwen")
    {
        // The settings file has to be there before start. Both addresses are given whatever the
        // provider is, so a test can switch back ends without writing the file again.
        writeConfig({{"version", 2},
                     {"llm",
                      {{"provider", provider},
                       {"external_server_url", server.urlText("/v1").toStdString()},
                       {"external_model", model}}},
                     {"kvor_base_url", server.urlText().toStdString()}});
        start(withTranscript ? std::optional(simpleTranscript()) : std::nullopt);
        // Source files are read in the background, so the test goes on once the one transcript is
        // in the list. A failed ASSERT here leaves this helper, not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return !withTranscript || state->sourceFiles().size() == 1; }));
    }

    // Report requests to the external server in order of arrival, without the probes that go to
    // the same path. The list is a copy taken at the time of the call, so it has to be asked for
    // again after a new request.
    QList<RecordedRequest> streamRequests() const
    {
        QList<RecordedRequest> result;
        for (const RecordedRequest &request : server.requestsTo(kChat))
            if (request.json().value("stream", false))
                result.append(request);
        return result;
    }

    // With these entries the cloud requests carry "Device dev-1.tok-1", and no registration is
    // needed. The default status is active with 1 of 10 requests used. A test that wants another
    // status queues one reply, and later requests get this default again.
    void storeCloudCredentials()
    {
        secrets.entries().insert("kvor.device_id", "dev-1");
        secrets.entries().insert("kvor.device_token", "tok-1");
        server.setDefault("GET", kCloudStatus,
                          ScriptedReply::json(200, {{"device_id", "dev-1"},
                                                    {"subscription_status", "active"},
                                                    {"requests_limit", 10},
                                                    {"requests_used", 1},
                                                    {"tokens_used", 0}}));
    }
};

// Nothing is connected beforehand: the press itself probes the server and then sends the report
// request.
TEST_F(GenerationTest, AReportStreamsFromTheExternalServerIntoTheResult)
{
    startWith("external");
    // Notes the result at each request to scroll. Two notes or more show that the text was
    // displayed while it grew, not once at the end.
    QStringList seen;
    QObject::connect(state.get(), &PostprocessingScreenState::resultScrollToEndRequested,
                     [&] { seen.append(state->resultText()); });
    awaitTask(state->startGeneration());

    // Pieces are joined as they came, with nothing put between them: the line break is the one at
    // the end of the first piece.
    EXPECT_EQ(state->resultText(), QStringLiteral("| Тема | Содержание |\nОтчет"));
    EXPECT_GE(seen.size(), 2);
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Отчет сформирован."));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Отчет сформирован."));
    EXPECT_EQ(state->documentMode(), DocumentMode::result);
    EXPECT_FALSE(state->generating());
    EXPECT_TRUE(state->showsReport());

    // The probe went to the same path but did not ask for a stream, so it is not counted here.
    ASSERT_EQ(streamRequests().size(), 1);
    const OrderedJson body = streamRequests().first().json();
    const QString system = QString::fromStdString(body["messages"][0]["content"].get<std::string>());
    const QString user = QString::fromStdString(body["messages"][1]["content"].get<std::string>());
    EXPECT_TRUE(system.contains(QStringLiteral("Трудовая деятельность")));
    // The mark in the prompt template must have been replaced by the topics of the profile, not
    // sent along with them.
    EXPECT_FALSE(system.contains(QStringLiteral("@TOPICS@")));
    // The transcript goes out as one line per utterance, its number and then its text. An exact
    // comparison also catches stray blanks and a line break at the end.
    EXPECT_EQ(user, QStringLiteral("1 Где вы работали?\n2 Водителем в такси."));

    // The request had to connect: automatic connection is on, in the
    // settings in force as in the file, so a later write of them (a back-end
    // switch) keeps it on.
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], true);
    EXPECT_TRUE(state->llmSettings().autoConnect);
    awaitTask(state->changeProvider(LlmProvider::kvor));
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], true);
}

// Runs the ways a request can end through one state, so whatever an earlier case left behind
// (text, banners, marks) would show up in the next one.
TEST_F(GenerationTest, EveryEndOfARequestHasItsTexts)
{
    struct Case {
        const char *name;
        std::optional<ScriptedReply> reply;
        QString placeholder;
        // `error` and `info` are the exact banners. When both are empty, the case is a failure
        // whose wording is not fixed: then some error text must be there, but which one is left
        // open.
        std::optional<QString> error;
        std::optional<QString> info;
        bool ready;
        bool showsReport;
        // Tells apart ends that look alike elsewhere. A blank answer leaves the connection ready
        // but has no report, hence `none`. A server error and a cut stream are both `failed`, and
        // only the second has text to show.
        ReportEnd end;
        QString text;
    } cases[] = {
        {"blank answer", ScriptedReply::eventStream(report({QStringLiteral("  \n"), QStringLiteral("\n")})),
         QStringLiteral("LLM вернула пустой ответ."), QStringLiteral("LLM вернула пустой ответ."),
         std::nullopt, true, false, ReportEnd::none, QStringLiteral("  \n\n")},
        {"server error", ScriptedReply::json(500, {{"error", {{"message", "сбой модели"}}}}),
         QStringLiteral("Не удалось сформировать отчет."), std::nullopt, std::nullopt, false, false,
         ReportEnd::failed, QString()},
        {"cut stream",
         ScriptedReply::eventStream(deltaLine(QStringLiteral("Начало")) + deltaLine(QStringLiteral("конец")))
             .dropAfter(deltaLine(QStringLiteral("Начало")).size()),
         QStringLiteral("Не удалось сформировать отчет."), std::nullopt, std::nullopt, false, true,
         ReportEnd::failed, QStringLiteral("Начало")},
        {"cut at the answer's length limit",
         ScriptedReply::eventStream(deltaLine(QStringLiteral("| Тема |"))
                                    + finishLine(QStringLiteral(" Сод"), "length") + "data: [DONE]\n\n"),
         kCutAtLimit, kCutAtLimit, std::nullopt, true, true, ReportEnd::cutAtLimit,
         QStringLiteral("| Тема | Сод")},
        {"complete with its finish reason",
         ScriptedReply::eventStream(deltaLine(QStringLiteral("Отчет")) + finishLine(QString(), "stop")),
         QStringLiteral("Отчет сформирован."), std::nullopt, QStringLiteral("Отчет сформирован."), true, true,
         ReportEnd::complete, QStringLiteral("Отчет")},
    };
    startWith("external");
    // The replies differ where it matters. The cut stream drops right after its first event, so
    // "конец" never arrives. The answer cut at the limit still brings " Сод" in its last piece,
    // and that must be kept. The complete one has no [DONE], so its finish reason alone has to do.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The failing cases leave the state not ready. Connecting here makes `ready` below the
        // outcome of this request and not a leftover from the case before.
        awaitTask(state->connectCurrentProvider());
        ASSERT_TRUE(state->llmReady());
        reportReplies.push_back(*c.reply);
        awaitTask(state->startGeneration());
        EXPECT_EQ(state->resultPlaceholder(), c.placeholder);
        EXPECT_EQ(state->infoBanner(), c.info);
        if (c.error) {
            // When the case expects an information text, the error banner is not looked at.
            EXPECT_EQ(state->errorBanner(), c.error);
        } else if (!c.info) {
            ASSERT_TRUE(state->errorBanner() && !state->errorBanner()->isEmpty());
            // The operator should read a reason, not the name of an exception class.
            EXPECT_FALSE(state->errorBanner()->contains(QStringLiteral("Exception")));
            // The status under the red mark tells the same, not the
            // connection that once succeeded.
            EXPECT_EQ(state->llmStatusText(), *state->errorBanner());
        }
        EXPECT_EQ(state->llmReady(), c.ready);
        EXPECT_FALSE(state->generating());
        // A blank answer shows the placeholder, never an empty report; text
        // received before a failure, or before the cut, stays, marked as
        // not the whole report.
        EXPECT_EQ(state->showsReport(), c.showsReport);
        EXPECT_EQ(state->resultText(), c.text);
        EXPECT_EQ(state->reportEnd(), c.end);
        // A notice belongs to text that is shown but not whole. The server error failed with
        // nothing to show, so it has none; the cut stream failed after "Начало", so it has one.
        EXPECT_EQ(state->incompleteReportNotice().has_value(),
                  (c.end == ReportEnd::failed && c.showsReport) || c.end == ReportEnd::cutAtLimit);
    }
}

// Blankness has to be known from the pieces as they arrive, since looking through a long text on
// every question would be slow. The table checks the answers, the long text at the end checks
// their cost.
TEST_F(GenerationTest, WhetherTheAnswerIsBlankFollowsItsPiecesWithoutGoingThroughItsText)
{
    // Pieces of white space (Unicode's too) before or after text, each
    // request after one that was not blank.
    struct Case {
        const char *name;
        QStringList pieces;
        bool hasText;
    } cases[] = {
        {"text", {QStringLiteral("Отчет")}, true},
        {"blank pieces",
         {QStringLiteral("  \n"), QStringLiteral("\t"), QStringLiteral("\u00a0\u3000")},
         false},
        {"text after blank pieces", {QStringLiteral("\u3000\n"), QStringLiteral(" x")}, true},
        {"blank pieces after text",
         {QStringLiteral("Отчет"), QStringLiteral("  \n"), QStringLiteral("\r\n")},
         true},
        {"blank again", {QStringLiteral("\n")}, false},
    };
    startWith("external");
    // The order of the cases matters: blank answers follow answers with text, so a mark left over
    // from the report before would make them look like reports. The first round also connects; the
    // later ones find the connection ready.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reportReplies.push_back(ScriptedReply::eventStream(report(c.pieces)));
        awaitTask(state->startGeneration());
        // White space is kept as received even when the answer counts as blank; blankness decides
        // only what is shown in its place.
        ASSERT_EQ(state->resultText(), c.pieces.join(QString()));
        EXPECT_EQ(state->showsReport(), c.hasText);
        EXPECT_EQ(state->hasResult(), c.hasText);
        EXPECT_EQ(state->resultPlaceholder(), c.hasText ? QStringLiteral("Отчет сформирован.")
                                                        : QStringLiteral("LLM вернула пустой ответ."));
    }

#ifndef _WIN32
    // A long answer that ends with a line break, as answers do: the result
    // view asks several times a frame whether there is a report, and no
    // answer may go through the text, let alone copy it.
    const QString answer = QString(4'000'000, u'x') + u'\n';
    // The answer is 4,000,001 characters of two bytes, about 8 MB, so there are plenty of pages
    // between its ends to protect. It comes as a single piece.
    reportReplies.push_back(ScriptedReply::eventStream(report({answer})));
    awaitTask(state->startGeneration());
    ASSERT_EQ(state->resultText(), answer);
    // A const reference, so that the questions can only go to const methods and cannot change the
    // state.
    const PostprocessingScreenState &asked = *state;
    EXPECT_TRUE(answersWithoutReading(asked.resultText(), [&asked] {
        // The last part is negated because a complete report has no notice. All four must hold, so
        // one wrong answer ends the child with code 4 and one that reads the text ends it by a
        // signal.
        return asked.showsReport() && asked.hasResult() && asked.canCopy() && !asked.incompleteReportNotice();
    }));
#endif
}

// Meets the conditions one after another and checks each time which one is named: first the
// transcripts, then a profile, then what the profile contains.
TEST_F(GenerationTest, TheFirstUnmetConditionBlocksTheRequest)
{
    startWith("external", false);
    EXPECT_EQ(state->readinessBlockReason(), QStringLiteral("Добавьте файлы стенограмм."));
    // A press while something is missing shows the same text as the readiness check and sends
    // nothing.
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Добавьте файлы стенограмм."));

    const QString empty = writeTranscript("пусто.nuv", {utterance("1", QStringLiteral("   "))});
    awaitTask(state->addSourcePaths({simpleTranscript()}));
    // Taken as a copy, because the next line clears the selection it comes from; it is put back at
    // the end.
    const ProcessingProfile profile = *state->selectedProfile();
    state->setSelectedProfile(std::nullopt);
    EXPECT_EQ(state->readinessBlockReason(),
              QStringLiteral("Нет ни одного профиля обработки. Создайте профиль."));
    ProcessingProfile blank = profile;
    // A topic that holds only blanks counts as no topic, so a list that is not empty can still
    // leave the profile unfilled.
    blank.topics = {ProcessingTopic{QStringLiteral("  ")}};
    state->setSelectedProfile(blank);
    EXPECT_EQ(state->readinessBlockReason(),
              QStringLiteral("Профиль не заполнен: укажите наименование и добавьте темы."));
    state->setSelectedProfile(profile);
    EXPECT_FALSE(state->readinessBlockReason());
    EXPECT_TRUE(streamRequests().isEmpty());
}

// The danger here is the overlap: the stopped request still has to wind down while the new one is
// already running, and must not touch what now belongs to the new one.
TEST_F(GenerationTest, StopEndsTheRequestItWasPressedForAndANewOneRunsOn)
{
    startWith("external");
    awaitTask(state->connectCurrentProvider());
    // The stream sends the first event in full and then falls silent with the connection open.
    // "потом" never arrives, so the request stays under way until it is stopped.
    reportReplies.push_back(
        ScriptedReply::eventStream(report({QStringLiteral("Первый"), QStringLiteral("потом")}))
            .stallAfter(deltaLine(QStringLiteral("Первый")).size()));
    // The task runs at once up to its first wait and is kept, not awaited. The test can then act
    // in the middle of the request and collect its end later.
    auto first = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return state->resultText() == QStringLiteral("Первый"); }));

    awaitTask(state->stopGeneration());
    EXPECT_EQ(state->resultPlaceholder(), kStopped);
    EXPECT_FALSE(state->generating());
    // The text stays, marked as stopped: the tab and the information line.
    EXPECT_EQ(state->resultText(), QStringLiteral("Первый"));
    EXPECT_EQ(state->reportEnd(), ReportEnd::stopped);
    EXPECT_EQ(state->infoBanner(), kStopped);
    EXPECT_EQ(state->incompleteReportNotice(), kStopped);
    // A new request starts before the stopped one has wound down.
    // Slow enough to be under way when the stopped one ends.
    reportReplies.push_back(
        ScriptedReply::eventStream(report({QStringLiteral("Второй")})).splitEvery(8).withPieceInterval(30ms));
    // The body is 72 bytes, so nine pieces of 8 bytes at 30 ms: about a quarter of a second in
    // which the first request can end.
    auto second = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return state->generating(); }));
    awaitTask(std::move(first));
    // The end of the first request must not clear the mark that the second one has set.
    EXPECT_TRUE(state->generating());
    awaitTask(std::move(second));
    EXPECT_EQ(state->resultText(), QStringLiteral("Второй"));
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Отчет сформирован."));
    EXPECT_EQ(state->reportEnd(), ReportEnd::complete);
    EXPECT_FALSE(state->incompleteReportNotice());
    // Stopping must also close the connection, else the server would go on producing an answer
    // nobody reads.
    EXPECT_TRUE(server.waitForClientDisconnect(streamRequests().first().connection));
}

// While the first press is still connecting nothing streams yet, so `generating` alone would not
// keep a second press out.
TEST_F(GenerationTest, ASecondPressWhileTheFirstConnectsDoesNothing)
{
    startWith("external");
    // The connection probe answers slowly.
    server.enqueue("POST", kChat,
                   ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}})
                       .splitEvery(4)
                       .withPieceInterval(20ms));
    // The task has run up to its first wait when the call returns, so the connecting mark can be
    // checked on the next line without waiting.
    auto first = state->startGeneration();
    EXPECT_TRUE(state->llmConnecting());
    // Returns without a request of its own; the count below would be 2 if it had waited and then
    // sent one.
    awaitTask(state->startGeneration());
    awaitTask(std::move(first));
    EXPECT_EQ(streamRequests().size(), 1);
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Отчет сформирован."));
}

// Two failures before the report request is sent. In both the result view must stay as if no
// report had been asked for.
TEST_F(GenerationTest, AFailedConnectionOrAnUnreadableTemplateSendsNothing)
{
    startWith("external");
    // This reply goes to the probe, the first post to this path, and is used up by it. The second
    // half of the test therefore meets a server that answers.
    server.enqueue("POST", kChat, ScriptedReply::json(503, {}));
    awaitTask(state->startGeneration());
    // The banner says why, after the general advice.
    EXPECT_TRUE(state->llmStatusText().startsWith(QStringLiteral("LLM-сервер по адресу")));
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки. ")
                                        + state->llmStatusText());
    // A server that is down is not a matter of access, so the access dialog stays closed.
    EXPECT_TRUE(ports.accessMessages.isEmpty());

    DocxTemplateInfo broken = *state->selectedTemplate();
    broken.path = path("broken.docx");
    // The file exists, but a .docx is a zip archive and this is not one, so reading fails on the
    // content and not on a missing file.
    writeFile(broken.path, "not a zip");
    state->setSelectedTemplate(broken);
    awaitTask(state->startGeneration());
    ASSERT_TRUE(state->errorBanner());
    EXPECT_TRUE(state->errorBanner()->startsWith(QStringLiteral("Не удалось прочитать выбранный шаблон: ")));
    EXPECT_TRUE(streamRequests().isEmpty());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Результат не формировался"));
}

// The same estimate is measured against a different bound for each back end, and the warning names
// the one that applies.
TEST_F(GenerationTest, TheEstimateWarnsAboutTheContextOrTheServersLimit)
{
    startWith("external");
    EXPECT_GT(state->estimatedTotalTokens(), 0);
    EXPECT_EQ(state->estimatedTotalTokens(),
              state->estimatedTranscriptTokens() + state->estimatedPromptTokens());
    EXPECT_FALSE(state->estimateWarning());

    // A transcript of about 81,000 tokens.
    QList<QByteArray> lines;
    // 2200 utterances of 100 letters make 220,000 characters. At the 81,000 tokens or so they are
    // estimated at, that is just above the 80,000 bound, so a change in the estimate's ratio may
    // need another count here.
    for (int i = 0; i < 2200; ++i)
        lines.append(utterance("2", QString(100, u'ж')));
    awaitTask(state->addSourcePaths({writeTranscript("длинная.nuv", lines)}));
    EXPECT_GT(state->estimatedTotalTokens(), 80000);
    EXPECT_EQ(
        state->estimateWarning(),
        QStringLiteral(
            "Оценка превышает 80 000 токенов: сервер может отклонить запрос. Уберите часть стенограмм."));

    // The sources stay the same and the estimate is above both bounds, so the other text comes
    // from the switch alone: for the local server the bound is the context window of 49,152
    // tokens.
    awaitTask(state->changeProvider(LlmProvider::local));
    EXPECT_EQ(
        state->estimateWarning(),
        QStringLiteral("Оценка превышает контекстное окно (49 152 токенов): обработка завершится ошибкой. "
                       "Уберите часть стенограмм или увеличьте окно в настройках."));
}

// Closing the window in the middle of a stream has to end the request by itself; nobody presses
// stop.
TEST_F(GenerationTest, CloseWhileAReportStreamsClosesItsConnection)
{
    startWith("external");
    awaitTask(state->connectCurrentProvider());
    reportReplies.push_back(
        ScriptedReply::eventStream(report({QStringLiteral("Идёт"), QStringLiteral("потом")}))
            .stallAfter(deltaLine(QStringLiteral("Идёт")).size()));
    auto running = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return !state->resultText().isEmpty(); }));
    awaitTask(state->onWindowClose());
    EXPECT_TRUE(server.waitForClientDisconnect(streamRequests().first().connection));
    EXPECT_EQ(ports.exitCode, 0);
    // The state goes before its request's task is awaited, so the task may still have to end with
    // the state gone. Awaiting first would hide a task that reaches for it.
    state.reset();
    awaitTask(std::move(running));
}

// The local server ends while a report streams from it: its exit message
// with the last lines of its log stays in the banner and the status, whether
// the broken stream is noticed before or after the exit.
TEST_F(GenerationTest, AServerExitDuringAReportKeepsItsMessageOverTheBrokenStream)
{
    // The local provider is set up with a model, but its host and port are those of the scripted
    // server. No process runs, so the exit is reported by calling the handler directly.
    installLocalServer();
    writeConfig({{"version", 2},
                 {"llm", {{"provider", "local"}}},
                 {"llm_server",
                  {{"model_path", (storage() + "/models/model.gguf").toStdString()},
                   {"host", "127.0.0.1"},
                   {"port", server.port()}}}});
    start(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
    awaitTask(state->connectCurrentProvider());
    ASSERT_TRUE(state->llmReady()); // the scripted server answers at the address: used, not started

    const QByteArray first = deltaLine(QStringLiteral("Начало"));
    // The exit and the broken stream are noticed independently, so both orders can happen. In
    // each, the message of the exit must win, because it tells the cause.
    for (const bool exitFirst : {true, false}) {
        SCOPED_TRACE(exitFirst ? "exit, then the broken stream" : "the broken stream, then the exit");
        // Added in both rounds, yet the expected message quotes the line once each time: the log
        // lines of the round before must not come back.
        state->appendLogLine(QStringLiteral("llama_decode: failed to decode, ret = -3"));
        // A chunked body has no announced length and ends with a chunk of size zero. Dropping the
        // connection before that chunk shows the client a broken stream and not a short but
        // complete answer.
        reportReplies.push_back(ScriptedReply::eventStream(first + deltaLine(QStringLiteral("конец")))
                                    .chunked()
                                    .stallAfter(first.size()));
        auto running = state->startGeneration();
        // The text of the round before stays until this request begins.
        ASSERT_TRUE(waitUntil(
            [&] { return state->generating() && state->resultText() == QStringLiteral("Начало"); }));
        // With the exit first, its message is already shown when the stream breaks, and the
        // failure of the stream must not replace it.
        if (exitFirst)
            state->handleLocalServerExit(3);
        server.dropOpenConnections();
        awaitTask(std::move(running));
        // With the stream first, the request has already failed with its own text, which the
        // exit's message must then replace.
        if (!exitFirst)
            state->handleLocalServerExit(3);
        const QString exitMessage =
            QStringLiteral("Локальный LLM-сервер завершился (код 3). Последние строки лога: llama_decode: "
                           "failed to decode, ret = -3");
        EXPECT_EQ(state->errorBanner(), exitMessage);
        EXPECT_EQ(state->llmStatusText(), exitMessage);
        EXPECT_EQ(state->resultText(), QStringLiteral("Начало"));
        EXPECT_EQ(state->reportEnd(), ReportEnd::failed);
        EXPECT_FALSE(state->llmReady());
        // The exit took the readiness away; the next round needs a connection again.
        awaitTask(state->connectCurrentProvider());
        ASSERT_TRUE(state->llmReady());
    }
}

// ---------------------------------------------------------------------------
// The cloud service

TEST_F(GenerationTest, ACloudTaskWaitsInTheQueueThenStreams)
{
    storeCloudCredentials();
    startWith("kvor");
    QList<std::optional<qint64>> positions;
    // Positions are noted only while the dialog is visible, so the checks below prove that they
    // were shown and not merely received.
    QObject::connect(state.get(), &PostprocessingScreenState::changed, [&] {
        if (state->queueDialogVisible())
            positions.append(state->queuePosition());
    });
    // One stream goes through the whole life of a task: created, third in the queue, second,
    // started, text, usage. The pieces of 40 bytes with pauses give the state time to report each
    // position before the next arrives.
    server.enqueue(
        "POST", kCloudChat,
        ScriptedReply::eventStream(
            cloudEvent({{"type", "task_created"}, {"task_id", "t-1"}})
            + cloudEvent({{"type", "queue_position"}, {"position", 3}})
            + cloudEvent({{"type", "queue_position"}, {"position", 2}}) + cloudEvent({{"type", "start"}})
            + cloudEvent({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
            + cloudEvent({{"type", "usage"}, {"quota_remaining", {{"requests", 5}}}}) + "data: [DONE]\n\n")
            .splitEvery(40)
            .withPieceInterval(5ms));
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultText(), QStringLiteral("Отчет"));
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Отчет сформирован."));
    // The move from place 3 to 2 updates the dialog already open instead of opening another, and
    // the start of the task closes it.
    EXPECT_EQ(ports.queueDialogsShown, 1);
    EXPECT_FALSE(ports.queueDialogOpen);
    EXPECT_FALSE(state->queueDialogVisible());
    EXPECT_TRUE(positions.contains(std::optional<qint64>(3)));
    EXPECT_TRUE(positions.contains(std::optional<qint64>(2)));
    // The status said 10 requests in all with 1 used. The usage event leaves 5, so 10 - 5 = 5 are
    // used now, without asking for the status again.
    EXPECT_EQ(state->cloudDeviceStatus()->requestsUsed, 5);
    // The credentials served every request: no new registration.
    EXPECT_TRUE(server.requestsTo(kCloudRegister).isEmpty());
    for (const RecordedRequest &request : server.requests()) {
        if (request.path.startsWith("/api/")) {
            // The device and its token are joined with a dot; the other paths of the server are
            // left out of the check.
            EXPECT_EQ(request.header("Authorization"), "Device dev-1.tok-1") << request.path.toStdString();
        }
    }
}

// Closing the stream is not enough for a task in the queue: the service must be told, under the id
// it gave in task_created.
TEST_F(GenerationTest, StopInTheQueueCancelsTheTaskAtTheService)
{
    storeCloudCredentials();
    startWith("kvor");
    server.setDefault("POST", kCloudChat + "/t-7/cancel", ScriptedReply::json(200, {}));
    const QByteArray events = cloudEvent({{"type", "task_created"}, {"task_id", "t-7"}})
                              + cloudEvent({{"type", "queue_position"}, {"position", 4}});
    // Both events arrive whole and then nothing follows, so the task stays in fourth place until
    // stop is pressed.
    server.enqueue("POST", kCloudChat,
                   ScriptedReply::eventStream(events).chunked().stallAfter(events.size()));
    auto running = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return ports.queueDialogOpen; }));
    awaitTask(state->stopGeneration());
    awaitTask(std::move(running));
    EXPECT_FALSE(ports.queueDialogOpen);
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Генерация остановлена."));
    // The cancel request may still be on its way when both tasks have ended, hence the wait; after
    // it, exactly one must have been sent.
    EXPECT_TRUE(waitUntil([&] { return !server.requestsTo(kCloudChat + "/t-7/cancel").isEmpty(); }));
    ASSERT_EQ(server.requestsTo(kCloudChat + "/t-7/cancel").size(), 1);
    EXPECT_EQ(server.requestsTo(kCloudChat + "/t-7/cancel").first().header("Authorization"),
              "Device dev-1.tok-1");
}

// Goes through four ends in a row on one state. The error and the overload leave it not ready, so
// the request after each has to connect first, which the default status reply allows.
TEST_F(GenerationTest, CloudEndsOfARequest)
{
    storeCloudCredentials();
    startWith("kvor");
    // The service cancels the task itself: the request ends as stopped.
    server.enqueue("POST", kCloudChat,
                   ScriptedReply::eventStream(cloudEvent({{"type", "task_created"}, {"task_id", "t-2"}})
                                              + cloudEvent({{"type", "cancelled"}}) + "data: [DONE]\n\n"));
    // Nobody pressed stop, but the text is the same as if somebody had: a cancelled task is not
    // shown as a failure.
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Генерация остановлена."));

    // An error event fails the request with its text; the next one connects
    // first. The status under the red mark says the same, not "ready".
    server.enqueue("POST", kCloudChat,
                   ScriptedReply::eventStream(cloudEvent({{"type", "error"}, {"error", "Модель перегружена"}})
                                              + "data: [DONE]\n\n"));
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Не удалось сформировать отчет."));
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Модель перегружена"));
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Модель перегружена"));
    EXPECT_FALSE(state->llmReady());
    EXPECT_TRUE(state->llmError());

    // An overloaded service: the same.
    server.enqueue("POST", kCloudChat, ScriptedReply::json(503, {}));
    // The state is not ready after the error above, so this press asks for the status first, and
    // the 503 meets the report request itself.
    awaitTask(state->startGeneration());
    EXPECT_TRUE(state->llmError());
    EXPECT_EQ(state->errorBanner(),
              QStringLiteral("Сервер КВОР перегружен. Попробуйте через несколько минут."));
    EXPECT_EQ(state->llmStatusText(), *state->errorBanner());

    // A piece that says the answer was cut at its limit.
    server.enqueue(
        "POST", kCloudChat,
        ScriptedReply::eventStream(
            cloudEvent({{"type", "task_created"}, {"task_id", "t-3"}})
            + cloudEvent({{"choices", {{{"delta", {{"content", "Отчет"}}}, {"finish_reason", "length"}}}}})
            + "data: [DONE]\n\n"));
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultText(), QStringLiteral("Отчет"));
    EXPECT_EQ(state->errorBanner(), kCutAtLimit);
    EXPECT_EQ(state->reportEnd(), ReportEnd::cutAtLimit);
    // A cut answer is a fault of the answer, not of the connection, so the next report need not
    // connect again.
    EXPECT_TRUE(state->llmReady());
}

// A stream that stalls after the task began: the request fails with the
// cloud's message, the text received stays, the abandoned task is cancelled
// at the service, and the next request is not refused as still running.
TEST_F(GenerationTest, ACloudTaskWhoseStreamStallsIsCancelledAndTheNextRequestRuns)
{
    // Shortened so that the test need not sit out the real limit, and set before startWith, which
    // builds the state.
    kvorTimeouts.streamInactivity = 200ms;
    storeCloudCredentials();
    startWith("kvor");
    server.setDefault("POST", kCloudChat + "/t-5/cancel", ScriptedReply::json(200, {}));
    const QByteArray events = cloudEvent({{"type", "task_created"}, {"task_id", "t-5"}})
                              + cloudEvent({{"choices", {{{"delta", {{"content", "Начало"}}}}}}});
    // The "start" event lies past the stall point and is never sent; the client sees an unfinished
    // body in which nothing more comes.
    server.enqueue("POST", kCloudChat,
                   ScriptedReply::eventStream(events + cloudEvent({{"type", "start"}}))
                       .chunked()
                       .stallAfter(events.size()));
    awaitTask(state->startGeneration());
    const QString stalled = QStringLiteral("Сервер КВОР перестал отвечать во время обработки.");
    EXPECT_EQ(state->resultText(), QStringLiteral("Начало"));
    EXPECT_EQ(state->errorBanner(), stalled);
    EXPECT_EQ(state->llmStatusText(), stalled);
    EXPECT_EQ(state->reportEnd(), ReportEnd::failed);
    // The client gave up by itself here, with no press of stop, and must still cancel the task it
    // leaves behind.
    EXPECT_TRUE(waitUntil([&] { return !server.requestsTo(kCloudChat + "/t-5/cancel").isEmpty(); }));

    server.enqueue(
        "POST", kCloudChat,
        ScriptedReply::eventStream(cloudEvent({{"type", "task_created"}, {"task_id", "t-6"}})
                                   + cloudEvent({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
                                   + "data: [DONE]\n\n"));
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultText(), QStringLiteral("Отчет"));
    EXPECT_EQ(state->reportEnd(), ReportEnd::complete);
    // Still one: neither the new request nor its end cancels the old task a second time.
    EXPECT_EQ(server.requestsTo(kCloudChat + "/t-5/cancel").size(), 1);
}

// The request had to connect and the cloud refused for want of access: the
// banner gives its reason and the access dialog opens, as for a refusal
// during a request; a connection that fails for another reason says why.
TEST_F(GenerationTest, AConnectionRefusedForWantOfAccessOpensTheAccessDialog)
{
    storeCloudCredentials();
    startWith("kvor");
    // The account page is opened with a code that the service gives out first, so this path must
    // answer before an address can be opened.
    server.setDefault("POST", "/api/v1/auth/get-web-token", ScriptedReply::json(200, {{"auth_code", "c1"}}));
    // Stands for the operator choosing to open the account in the dialog; without it no address
    // would be opened below.
    ports.openAccountFromAccessDialog = true;
    const QString expired =
        QStringLiteral("Подписка на сервере КВОР истекла. Продлите ее в личном кабинете.");
    const QString inactive =
        QStringLiteral("Подписка на сервере Тарвел не активна. Оформите ее в личном кабинете.");
    struct Case {
        const char *name;
        ScriptedReply status;
        QString message;
    };
    // Access can be refused in two ways: by an HTTP 403, or by a normal 200 reply whose status is
    // not active. The texts differ, and both must open the dialog.
    const Case cases[] = {
        {"expired (403)", ScriptedReply::json(403, {{"detail", "Subscription expired"}}), expired},
        {"inactive status",
         ScriptedReply::json(200, {{"device_id", "dev-1"}, {"subscription_status", "expired"}}), inactive},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the recording ports, so the lists are emptied before each; otherwise the
        // exact comparison below would see the earlier message too.
        ports.accessMessages.clear();
        ports.openedUrls.clear();
        server.enqueue("GET", kCloudStatus, c.status);
        awaitTask(state->startGeneration());
        EXPECT_EQ(ports.accessMessages, QStringList({c.message}));
        EXPECT_EQ(state->errorBanner(), c.message);
        EXPECT_EQ(state->llmStatusText(), c.message);
        // The address is opened only after the code has been fetched, which may be later than the
        // end of the press.
        EXPECT_TRUE(waitUntil([&] { return !ports.openedUrls.isEmpty(); }));
        EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Результат не формировался"));
        // A refused connection must not turn on automatic connection, which a successful one does.
        EXPECT_FALSE(state->llmSettings().autoConnect);
    }
    EXPECT_TRUE(server.requestsTo(kCloudChat).isEmpty());

    // The service is down: no dialog, the reason after the general advice.
    ports.accessMessages.clear();
    // The error's detail, "boom", comes through to the end of the banner after the status code.
    server.enqueue("GET", kCloudStatus, ScriptedReply::json(500, {{"detail", "boom"}}));
    awaitTask(state->startGeneration());
    EXPECT_TRUE(ports.accessMessages.isEmpty());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки. "
                                                   "Ошибка сервера КВОР (HTTP 500). boom"));
}

TEST_F(GenerationTest, AnExpiredSubscriptionOpensTheAccessDialog)
{
    storeCloudCredentials();
    // Written out here because startWith does not set auto_connect. With it on, the state connects
    // by itself at the start.
    writeConfig({{"version", 2},
                 {"llm", {{"provider", "kvor"}, {"auto_connect", true}}},
                 {"kvor_base_url", server.urlText().toStdString()}});
    start(simpleTranscript());
    // Waits for the connection too, so that the 403 queued next meets the report request and not
    // the connection.
    ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1 && state->llmReady(); }));
    server.enqueue("POST", kCloudChat, ScriptedReply::json(403, {{"detail", "Subscription expired"}}));
    // The space in the code is deliberate: the address must carry it as %20, which a code of plain
    // letters and digits would not show.
    server.setDefault("POST", "/api/v1/auth/get-web-token", ScriptedReply::json(200, {{"auth_code", "c 1"}}));
    ports.openAccountFromAccessDialog = true;
    awaitTask(state->startGeneration());
    ASSERT_EQ(ports.accessMessages.size(), 1);
    EXPECT_EQ(state->errorBanner(), ports.accessMessages.first());
    EXPECT_EQ(state->llmStatusText(), ports.accessMessages.first()); // not "ready" under the red mark
    // The request had already begun when it was refused, so the placeholder tells of the refusal;
    // a refusal while connecting leaves it as it was.
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Нет доступа к серверу Тарвел."));
    EXPECT_FALSE(state->llmSettings().autoConnect);
    // Switched off in the file as well as in memory, or the next start would connect and be
    // refused again.
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);
    EXPECT_FALSE(state->generating());
    EXPECT_TRUE(waitUntil([&] { return !ports.openedUrls.isEmpty(); }));
    EXPECT_EQ(ports.openedUrls.first().toString(QUrl::FullyEncoded), server.urlText("/auth?code=c%201"));
}

// "Сформировать отчёт" connects to the cloud first; the operator calls that
// connection off: the request ends with it, nothing is sent for it, and
// nothing says the connection failed.
TEST_F(GenerationTest, AReportWhoseCloudConnectionIsCalledOffSendsNothing)
{
    storeCloudCredentials();
    startWith("kvor");
    // The body of 52 bytes comes in seven pieces with 40 ms between them, which leaves time to
    // call the connection off before the reply is complete.
    server.enqueue("GET", kCloudStatus,
                   ScriptedReply::json(200, {{"device_id", "dev-1"}, {"subscription_status", "active"}})
                       .splitEvery(8)
                       .withPieceInterval(40ms));
    QCoro::Task<> generating = state->startGeneration();
    // The request must have reached the server before the disconnect, or the test would call off a
    // connection that had not begun.
    ASSERT_TRUE(server.waitForRequests(1));
    awaitTask(state->disconnectLlm());
    awaitTask(std::move(generating));

    EXPECT_TRUE(server.requestsTo(kCloudChat).isEmpty());
    // The status request is the only one: no probe, no report and no cancel followed it.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(state->generating());
    EXPECT_FALSE(state->reportPending());
    EXPECT_FALSE(state->llmReady());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Результат не формировался"));
    EXPECT_EQ(state->infoBanner(), kReportCalledOff);
    EXPECT_EQ(state->errorBanner(), std::nullopt);

    // The next press connects and reports.
    server.enqueue("POST", kCloudChat,
                   ScriptedReply::eventStream(cloudEvent({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
                                              + "data: [DONE]\n\n"));
    // Calling off leaves nothing behind that would hold back a new request. The status is now
    // answered by the default reply.
    awaitTask(state->startGeneration());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Отчет сформирован."));
}

// "Сформировать отчёт" while a connection the operator asked for is under
// way (the cloud's device status, the external server's check): the report
// is pending and waits for it. Стоп
// calls the report off and lets the connection go on; "Подключение…" calls
// off both. Either way nothing is sent and the result view stays as it was;
// a connection that answers takes the report on.
TEST_F(GenerationTest, AReportAskedForDuringAConnectionWaitsForIt)
{
    // What the operator does while the report waits: nothing, call off the report alone, or call
    // off the connection and the report with it.
    enum class CallOff { none, stop, disconnect };
    struct Case {
        const char *name;
        const char *provider;
        CallOff callOff;
    } cases[] = {
        {"cloud, answered", "kvor", CallOff::none},
        {"cloud, Стоп", "kvor", CallOff::stop},
        {"cloud, Подключение…", "kvor", CallOff::disconnect},
        {"external, answered", "external", CallOff::none},
        {"external, Стоп", "external", CallOff::stop},
        {"external, Подключение…", "external", CallOff::disconnect},
    };
    // A default and not a queued reply: rounds that send nothing would leave a queued one behind
    // for a later round.
    server.setDefault(
        "POST", kCloudChat,
        ScriptedReply::eventStream(cloudEvent({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
                                   + "data: [DONE]\n\n"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The old state goes before the settings are written anew and another is started, so every
        // round begins without a report or a connection.
        state.reset();
        storeCloudCredentials();
        const bool cloud = QByteArrayView(c.provider) == "kvor";
        // The external server's model is asked for: the check's first
        // request is the model list.
        startWith(c.provider, true, cloud ? "qwen" : "");
        const auto reports = [&] {
            return cloud ? server.requestsTo(kCloudChat).size() : streamRequests().size();
        };
        // The server and its record live through all rounds, so only the difference from this
        // count says what the round has sent.
        const qsizetype reportsBefore = reports();
        // The connection's first request answers slowly.
        const ScriptedReply slow =
            (cloud ? ScriptedReply::json(200, {{"device_id", "dev-1"}, {"subscription_status", "active"}})
                   : ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}))
                .splitEvery(4)
                .withPieceInterval(30ms);
        server.enqueue("GET", cloud ? kCloudStatus : QByteArray("/v1/models"), slow);
        // Counted just before connecting, so that the wait below is for the connection's own
        // request and not for an earlier one.
        const qsizetype asked = server.requests().size();
        QCoro::Task<> connecting = state->connectCurrentProvider();
        ASSERT_TRUE(server.waitForRequests(asked + 1));
        ASSERT_TRUE(state->llmConnecting());

        // Looked at on every change and kept once true, because a report sent too early could be
        // over before the checks at the end.
        bool sentWhileConnecting = false;
        QObject::connect(state.get(), &PostprocessingScreenState::changed, [&] {
            sentWhileConnecting = sentWhileConnecting || (state->generating() && state->llmConnecting());
        });
        // With a connection already under way the press does not start another; the report is
        // pending, and `generating` stays false until there is something to send.
        QCoro::Task<> generating = state->startGeneration();
        EXPECT_TRUE(state->reportPending());
        EXPECT_FALSE(state->generating());
        EXPECT_EQ(state->infoBanner(), QStringLiteral("Подключаем LLM…"));
        switch (c.callOff) {
        case CallOff::none:
            break;
        case CallOff::stop:
            awaitTask(state->stopGeneration());
            EXPECT_FALSE(state->reportPending());
            EXPECT_TRUE(state->llmConnecting()) << "the connection goes on";
            EXPECT_EQ(state->infoBanner(), kStopped);
            break;
        case CallOff::disconnect:
            awaitTask(state->disconnectLlm());
            EXPECT_FALSE(state->reportPending());
            EXPECT_FALSE(state->llmConnecting());
            EXPECT_EQ(state->infoBanner(), kReportCalledOff);
            EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM отключена."));
            break;
        }
        // Both tasks are awaited in every case: a report called off has to end too, and the checks
        // below need the final state.
        awaitTask(std::move(generating));
        awaitTask(std::move(connecting));
        EXPECT_FALSE(sentWhileConnecting);
        EXPECT_FALSE(state->reportPending());
        EXPECT_FALSE(state->errorBanner());
        EXPECT_FALSE(state->llmError());
        // Stop touches only the report, so the connection still comes up; after a disconnect it
        // must not, even if the slow reply arrives later.
        EXPECT_EQ(state->llmReady(), c.callOff != CallOff::disconnect);
        if (c.callOff == CallOff::none) {
            EXPECT_EQ(reports(), reportsBefore + 1);
            EXPECT_EQ(state->reportEnd(), ReportEnd::complete);
        } else {
            EXPECT_EQ(reports(), reportsBefore) << "nothing is sent for a report called off";
            EXPECT_EQ(state->reportEnd(), ReportEnd::none);
            EXPECT_EQ(state->resultPlaceholder(), kNoResultYet);
            // The view did not switch to the result, since no request began; starting the report
            // is what would have switched it.
            EXPECT_EQ(state->documentMode(), DocumentMode::transcript);
        }
    }
}

// "Отключить" while a report streams from the cloud or the external server:
// the report is stopped (at the service too), not left streaming under
// «LLM отключена.».
TEST_F(GenerationTest, ADisconnectStopsTheReportThatStreams)
{
    for (const char *provider : {"external", "kvor"}) {
        SCOPED_TRACE(provider);
        state.reset();
        storeCloudCredentials();
        startWith(provider);
        const bool cloud = QByteArrayView(provider) == "kvor";
        awaitTask(state->connectCurrentProvider());
        ASSERT_TRUE(state->llmReady());
        server.setDefault("POST", kCloudChat + "/t-8/cancel", ScriptedReply::json(200, {}));
        // The part of the stream that arrives before it falls silent. For the cloud it includes
        // the task's id, without which the task could not be cancelled.
        const QByteArray first = cloud
                                     ? cloudEvent({{"type", "task_created"}, {"task_id", "t-8"}})
                                           + cloudEvent({{"choices", {{{"delta", {{"content", "Первый"}}}}}}})
                                     : deltaLine(QStringLiteral("Первый"));
        if (cloud)
            server.enqueue("POST", kCloudChat,
                           ScriptedReply::eventStream(first).chunked().stallAfter(first.size()));
        else
            reportReplies.push_back(
                ScriptedReply::eventStream(report({QStringLiteral("Первый"), QStringLiteral("потом")}))
                    .stallAfter(first.size()));
        QCoro::Task<> generating = state->startGeneration();
        ASSERT_TRUE(waitUntil([&] { return state->resultText() == QStringLiteral("Первый"); }));
        // Taken before the disconnect: in the cloud case that sends a cancel request, and the last
        // request would no longer be the stream.
        const int streamConnection = server.requests().constLast().connection;

        awaitTask(state->disconnectLlm());
        EXPECT_FALSE(state->generating());
        awaitTask(std::move(generating));
        EXPECT_EQ(state->reportEnd(), ReportEnd::stopped);
        EXPECT_EQ(state->resultPlaceholder(), kStopped);
        EXPECT_EQ(state->resultText(), QStringLiteral("Первый"));
        EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM отключена."));
        // The connection is given up on request, so it is not ready, but the status says that it
        // is disconnected and shows no failure.
        EXPECT_FALSE(state->llmReady());
        EXPECT_TRUE(server.waitForClientDisconnect(streamConnection));
        if (cloud) {
            // The external server has no tasks to cancel; closing the connection is all it needs,
            // so this is checked for the cloud alone.
            EXPECT_TRUE(waitUntil([&] { return !server.requestsTo(kCloudChat + "/t-8/cancel").isEmpty(); }));
        }
    }
}

// A token that the service no longer accepts is replaced by registering again, without the
// operator noticing.
TEST_F(GenerationTest, ARefusedDeviceTokenIsRenewedOnceAndKept)
{
    storeCloudCredentials();
    startWith("kvor");
    // Refuses once; the status requests after it get the default reply again, so a second
    // registration would come from the client's own mistake.
    server.enqueue("GET", kCloudStatus, ScriptedReply::json(401, {{"detail", "Invalid device token"}}));
    server.enqueue("POST", kCloudRegister,
                   ScriptedReply::json(200, {{"device_id", "dev-1"}, {"device_token", "tok-2"}}));
    awaitTask(state->connectKvor(true));
    ASSERT_TRUE(state->llmReady());
    // Connects twice more, with a report between. If the new token were used once and then
    // forgotten, one of these would go out with the old one.
    awaitTask(state->connectKvor(true));
    awaitTask(state->startGeneration());
    awaitTask(state->connectKvor(true));
    EXPECT_EQ(server.requestsTo(kCloudRegister).size(), 1);
    // Kept in the stored secrets, so that a later start of the program uses the new token too.
    EXPECT_EQ(secrets.entries().value("kvor.device_token"), QStringLiteral("tok-2"));
    EXPECT_EQ(server.requestsTo(kCloudStatus).constLast().header("Authorization"), "Device dev-1.tok-2");
}

} // namespace
} // namespace nuv::test
