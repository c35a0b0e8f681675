/*
 * Tests the manager that launches a local llama-server, follows its log, checks its API and stops
 * it. Pure functions, such as the command line and the log parser, are checked with tables. The
 * fixture copies a fake server program into a temporary runtime folder and steers it through
 * environment variables, which must be set before a start. The fake writes its pid and arguments
 * to a record file, while the manager's callbacks fill lists of events, lines and exit codes that
 * the tests wait on. Process checks and signals pass through a control object that notes each
 * signal, so a test can see exactly what was sent. The last tests cover the process table readers
 * of both platforms.
 */
#include "llm/local_llm_server_manager.h"

#include "base/errors.h"

#include "fakes/http_test_server.h"
#include "support/await_task.h"
#include "support/free_port.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/server_timings.h"
#include "support/test_processes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <csignal>
#endif

namespace nuv {

// gtest finds this printer by argument-dependent lookup in the namespace of the event type, so it
// has to stay outside the unnamed namespace. An absent value prints as -1.
void PrintTo(const LocalServerLogEvent &event, std::ostream *os)
{
    *os << "{kind " << int(event.kind) << " percent " << event.percent.value_or(-1) << " loaded "
        << event.loaded.value_or(-1) << " total " << event.total.value_or(-1) << " vram "
        << event.vramGb.value_or(-1) << "}";
}

namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::freePort;
using test::HttpTestServer;
using test::killProcess;
using test::OrderedJson;
using test::ScriptedReply;
using Kind = LocalServerLogEventKind;

// The build passes the path of the fake server as a macro. SetUp copies the program to the place
// and name the configuration expects.
const QString kFakeServer = QStringLiteral(NUV_FAKE_LLAMA_SERVER);

// Gives false when the time limit passes first, so callers wrap it in EXPECT_TRUE or ASSERT_TRUE.
bool waitUntil(const std::function<bool()> &condition)
{
    return HttpTestServer::waitUntil(condition);
}

// The condition is never met, so this runs for the full 30 ms. It is used before checking that
// something did not happen: a late callback gets time to arrive and break the check.
void settle()
{
    HttpTestServer::waitUntil([] { return false; }, 30ms);
}

#ifdef Q_OS_WIN
// Limits for answers that come at once: wine sets up a connection slowly.
constexpr auto kAnswerLimit = 1s;
// Folder and file name must agree with the default serverPath of the configuration, because SetUp
// puts the fake server there and most tests keep that default.
const QString kServerFolder = QStringLiteral("bin/windows-vulkan");
const QString kServerFile = QStringLiteral("llama-server.exe");
// What the application's TerminateProcess leaves as the exit code.
constexpr int kKilledExitCode = 1;

bool isRunning(qint64 processId)
{
    return test::processRuns(processId);
}

// The tasklist of wine lists no process, so the tests ask the process
// handle whether a process runs; TerminateProcess is the application's own.
class PlatformControl : public TasklistServerProcessControl {
public:
    // The time limit has no use here, as asking a process handle gives its answer at once.
    QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds) override
    {
        co_return isRunning(processId);
    }
};
#else
// The time limit some tests give the manager for one request. It is short because the stalled
// cases wait it out in full.
constexpr auto kAnswerLimit = 100ms;
const QString kServerFolder = QStringLiteral("bin/linux-vulkan");
const QString kServerFile = QStringLiteral("llama-server");
constexpr int kKilledExitCode = -1; // a crash: ended by a signal

bool isRunning(qint64 processId) // a zombie has ended
{
    // No value means that there is no such process. A killed child keeps its /proc entry in state
    // Z until its parent collects it, so the entry alone does not prove that it runs.
    const auto state = procProcessState(QStringLiteral("/proc"), processId);
    return state && *state != 'Z';
}

using PlatformControl = ProcFsServerProcessControl;
#endif

// The platform's real process checks and signals, except that "does any
// llama-server run" answers what the test says (tests run side by side and
// start servers of that name), and signals can be swallowed or refused.
class TestControl : public PlatformControl {
public:
    bool anyServerRunning = false;
    bool holdAnyServerCheck = false; // the answer waits while set, as a slow tasklist's does
    int anyServerChecks = 0;         // how many began
    QList<int> swallowed;            // "sent" without reaching the process
    QList<int> refused;              // fail with a text
    // Each signal the manager asked for, in order, including those that were refused or swallowed.
    QList<std::pair<qint64, int>> sent;

    QCoro::Task<bool> isAnyServerRunning() override
    {
        // Counted before the wait, so a test can tell that a check has begun while its answer is
        // still held back.
        ++anyServerChecks;
        // Sleeps by co_await, which keeps the event loop running; a blocking wait would also stop
        // the test that has to clear the flag.
        while (holdAnyServerCheck)
            co_await QCoro::sleepFor(1ms);
        co_return anyServerRunning;
    }

    std::optional<QString> sendSignal(qint64 processId, int signal) override
    {
        sent.append({processId, signal});
        // Refusal is looked at before swallowing: a signal in both lists fails with the text.
        // Returning no value means the signal counts as sent.
        if (refused.contains(signal))
            return QStringLiteral("Exception: Operation not permitted");
        if (swallowed.contains(signal))
            return std::nullopt;
        return ServerProcessControl::sendSignal(processId, signal);
    }
};

// Keeps the order of the events. Standard output and standard error are read apart, so only events
// that come from the same pipe have a fixed order among themselves; this picks them out for
// comparison.
QList<LocalServerLogEvent> ofKinds(const QList<LocalServerLogEvent> &events,
                                   std::initializer_list<Kind> kinds)
{
    QList<LocalServerLogEvent> result;
    for (const LocalServerLogEvent &event : events) {
        if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end())
            result.append(event);
    }
    return result;
}

struct Answer {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no HTTP answer came, as with a refused connection, because the missing
    // attribute converts to 0.
    int status = 0;
    QByteArray body;
};

// One request, waited for to its end.
Answer fetch(const QByteArray &method, const QUrl &url, const QByteArray &body = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // The reply is declared after the network manager and therefore destroyed before it. In the
    // other order the manager would delete the reply as its child, and the pointer would delete it
    // again.
    const std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); })) << url.toString().toStdString();
    return {reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            reply->readAll()};
}

// A runtime folder with the fake server at the default place and a model
// file, a manager on it, and what its callbacks received.
class ServerManagerTest : public ::testing::Test {
protected:
    // The first member, so it is destroyed last: the folder is still there while the manager goes
    // away.
    QTemporaryDir runtime;
    std::shared_ptr<TestControl> control = std::make_shared<TestControl>();
    // Handed over when the manager is built. A test that changes a limit has to call makeManager()
    // again for it to count.
    LocalServerTimings timings = test::testServerTimings();
    std::unique_ptr<LocalLlmServerManager> manager;
    LlmServerConfig config;
    QList<LocalServerLogEvent> events;
    QStringList lines;
    QList<int> exits;
    // The starter holds its own share of this counter, so counting does not depend on the fixture.
    std::shared_ptr<int> launches = std::make_shared<int>(0); // processes the manager started

    void SetUp() override
    {
        ASSERT_TRUE(QDir(runtime.path()).mkpath(kServerFolder));
        ASSERT_TRUE(QDir(runtime.path()).mkpath(QStringLiteral("models")));
        // QFile::copy carries the permissions over, so the copy can be executed like the original.
        ASSERT_TRUE(QFile::copy(kFakeServer, serverPath()));
        QFile model(runtime.filePath(QStringLiteral("models/model.gguf")));
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
        model.write("GGUF");
        // A port of its own for each test keeps servers of tests that run side by side from
        // meeting.
        config = config.copyWith({.modelPath = QStringLiteral("models/model.gguf"), .port = freePort()});
        useScenario("serve");
        // A started process inherits the environment as it is at its launch, so changes made later
        // do not reach a running server.
        qputenv("FAKE_LLAMA_RECORD", recordPath().toUtf8());
        qputenv("FAKE_LLAMA_LIFETIME_MS", "20000");
        // The environment belongs to the whole test process, so values set by an earlier test,
        // such as a long stream, would otherwise still apply here.
        for (const char *name : {"FAKE_LLAMA_REFUSE_MS", "FAKE_LLAMA_LOADING_MS", "FAKE_LLAMA_TOKEN_MS",
                                 "FAKE_LLAMA_STREAM_PIECES"})
            qunsetenv(name);
        makeManager();
    }

    void TearDown() override
    {
        // A started server outlives its manager, so it has to be ended here. The pid comes from
        // the record file because the manager may have let go of the process or be gone already. A
        // process that has ended is left alone.
        if (const auto pid = startedProcessId(); pid && isRunning(*pid))
            killProcess(*pid);
    }

    void makeManager()
    {
        // Counts a launch and then starts the process for real. A test can thus tell one launch
        // from two, even if the second server would have ended at once.
        const auto starter = [launches = launches](QString program, QStringList arguments, QString folder) {
            ++*launches;
            return startDetachedProcess(std::move(program), std::move(arguments), std::move(folder));
        };
        manager = std::make_unique<LocalLlmServerManager>(runtime.path(), starter, control, timings);
    }
    static void useScenario(const char *scenario) { qputenv("FAKE_LLAMA_SCENARIO", scenario); }
    QString serverPath() const { return runtime.filePath(kServerFolder + u'/' + kServerFile); }
    QString recordPath() const { return runtime.filePath(QStringLiteral("record.json")); }

    QJsonObject record() const
    {
        QFile file(recordPath());
        // A file that is absent or only half written gives an empty object, so callers can poll
        // this while the server starts.
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }

    std::optional<qint64> startedProcessId() const
    {
        const QJsonObject recorded = record();
        // No value until a server has written its record. After a second start the file still
        // names the first process until the new one overwrites it.
        if (!recorded.contains(QLatin1String("pid")))
            return std::nullopt;
        return recorded.value(QLatin1String("pid")).toInteger();
    }

    // The task ends once the process is launched, not once the model is loaded; readiness comes
    // later as a listening event. The callbacks hold the fixture's address and write into its
    // lists.
    QCoro::Task<LocalServerStartResult> startTask()
    {
        return manager->start(
            config, [this](const LocalServerLogEvent &event) { events.append(event); },
            [this](int code) { exits.append(code); }, [this](const QString &line) { lines.append(line); });
    }

    LocalServerStartResult start() { return awaitTask(startTask()); }

    bool hasEvent(Kind kind) const
    {
        return std::any_of(events.begin(), events.end(),
                           [kind](const auto &event) { return event.kind == kind; });
    }

    // Starts the server and waits until it listens.
    qint64 startListening()
    {
        EXPECT_TRUE(start().started);
        EXPECT_TRUE(waitUntil([this] { return hasEvent(Kind::listening); }));
        // Gives 0 when there is no record, which no real server process has as its pid.
        return startedProcessId().value_or(0);
    }

    bool hasLine(const QString &part) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return line.contains(part); });
    }

    QUrl url(const char *path) const
    {
        // Uses the port the configuration has at the time of the call, so it follows a test that
        // moves to another port.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(config.port).arg(QLatin1String(path)));
    }

    // Makes a fresh start attempt at each call. The text for a start that succeeded cannot be
    // mistaken for a reason, since the expected ones begin with "Exception:".
    QString startFailure()
    {
        try {
            start();
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return QStringLiteral("(no failure)");
    }
};

TEST(LocalServerCommandLineTest, BuildsTheFixedArgumentList)
{
    // Host, port, context size and model path follow the configuration. The other entries are
    // fixed: batchSize is 512 below, yet the argument stays 4096, and reasoning stays "off"
    // although it is set to true.
    const QStringList expected = {"--model",
                                  "/m/model.gguf",
                                  "--host",
                                  "0.0.0.0",
                                  "--port",
                                  "9000",
                                  "--ctx-size",
                                  "65536",
                                  "--flash-attn",
                                  "auto",
                                  "--cache-type-k",
                                  "q4_0",
                                  "--cache-type-v",
                                  "q4_0",
                                  "--batch-size",
                                  "4096",
                                  "--ubatch-size",
                                  "4096",
                                  "--jinja",
                                  "--fit",
                                  "on",
                                  "--reasoning",
                                  "off"};
    // Values that stay out of the command line differ from the fixed ones.
    LlmServerConfig config = LlmServerConfig().copyWith({.host = QStringLiteral("0.0.0.0"),
                                                         .port = 9000,
                                                         .ctxSize = 65536,
                                                         .threads = 12,
                                                         .flashAttention = QStringLiteral("off"),
                                                         .cacheKeyType = QStringLiteral("f16"),
                                                         .batchSize = 512,
                                                         .fitContext = false,
                                                         .jinja = false,
                                                         .reasoning = true});
    EXPECT_EQ(buildLocalServerArguments(config, QStringLiteral("/m/model.gguf")), expected);
    EXPECT_EQ(expected.size(), 23);
    // Offloading adds a single flag at the very end, making 24 entries, and leaves the others in
    // place.
    config.cpuMoeOffload = true;
    EXPECT_EQ(buildLocalServerArguments(config, QStringLiteral("/m/model.gguf")),
              expected + QStringList{"-cmoe"});
}

TEST(LocalServerCommandLineTest, ReadsProgressEventsFromLogLines)
{
    using Event = LocalServerLogEvent;
    struct Case {
        const char *line;
        std::optional<Event> event;
    };
    // A GB or GiB figure is preferred to one in MiB, even when the MiB figure comes first: "2048
    // MiB, free 3.5 GB" gives 3.5. With MiB alone the number is divided by 1024, so 4096 gives
    // 4.0. A count too large for an integer is left out while its total is kept. Digits outside
    // ASCII do not count as a percentage.
    const Case cases[] = {
        {"Downloading model.gguf ━━━━━━━ 45.5% 1.2 GB", Event{.kind = Kind::download, .percent = 45.5}},
        {"downloading: 7%", Event{.kind = Kind::download, .percent = 7}},
        {"llama_model_load: loading model from '/m/model.gguf'", Event{.kind = Kind::model}},
        {"load_tensors: LOADING TENSORS: 12 / 300", Event{.kind = Kind::tensors, .loaded = 12, .total = 300}},
        {"loading tensors:12/300", Event{.kind = Kind::tensors, .loaded = 12, .total = 300}},
        {"loading tensors: 99999999999999999999/3", Event{.kind = Kind::tensors, .total = 3}},
        {"fit: projected VRAM use 2048 MiB, free 3.5 GB", Event{.kind = Kind::vram, .vramGb = 3.5}},
        {"vram: 4096 MiB", Event{.kind = Kind::vram, .vramGb = 4.0}},
        {"vram: 2 GiB of 1500MB", Event{.kind = Kind::vram, .vramGb = 2.0}},
        {"vram is not used", std::nullopt},
        {"model buffer size = 2048.00 MiB", std::nullopt},
        {"main: server is listening on http://127.0.0.1:8888 - starting the main loop",
         Event{.kind = Kind::listening}},
        {"server is listening on", std::nullopt},
        // The first matching test decides.
        {"Downloading 10% while loading model from x", Event{.kind = Kind::download, .percent = 10}},
        {"loading model from x, vram 1 GB", Event{.kind = Kind::model}},
        {"loading tensors: 1/2, VRAM 8 GB, listening on x",
         Event{.kind = Kind::tensors, .loaded = 1, .total = 2}},
        {"VRAM 8 GB, listening on x", Event{.kind = Kind::vram, .vramGb = 8}},
        {"Downloading ٤٥%", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseLocalServerLogEvent(QString::fromUtf8(c.line)), c.event) << c.line;
}

// A tensors line without counts gives an event with neither number, while "0/41" gives a real
// zero, which is not the same as an absent value. Buffer sizes are turned from MiB into GB: 18432
// / 1024 = 18. A listening line counts when an address follows "listening on", so the line with
// "hostname:" gives nothing.
TEST(LocalServerCommandLineTest, ReadsProgressEventsFromTheLinesOfTodaysServer)
{
    using Event = LocalServerLogEvent;
    struct Case {
        const char *line;
        std::optional<Event> event;
    };
    // Lines as llama-server prints them now, with and without the time stamp
    // and level letter it may put first.
    const Case cases[] = {
        {"srv    load_model: loading model '/m/moe-35B-A3B-Q4_K_M.gguf'", Event{.kind = Kind::model}},
        {"0.00.335.770 I srv    load_model: loading model 'C:\\m\\модель.gguf'", Event{.kind = Kind::model}},
        {"load_tensors: loading model tensors, this can take a while... (mmap = true)",
         Event{.kind = Kind::tensors}},
        {"0.00.412.003 I load_tensors: loading model tensors, this can take a while... (mmap = false)",
         Event{.kind = Kind::tensors}},
        {"load_tensors: offloaded 29/29 layers to GPU",
         Event{.kind = Kind::tensors, .loaded = 29, .total = 29}},
        {"0.01.002.117 I load_tensors: offloaded 0/41 layers to GPU",
         Event{.kind = Kind::tensors, .loaded = 0, .total = 41}},
        {"load_tensors:      Vulkan0 model buffer size =  4168.09 MiB",
         Event{.kind = Kind::vram, .vramGb = 4168.09 / 1024}},
        {"0.01.002.200 I load_tensors:        CUDA0 model buffer size = 18432.00 MiB",
         Event{.kind = Kind::vram, .vramGb = 18.0}},
        {"load_tensors: ROCm1 model buffer size = 1024.00 MiB", Event{.kind = Kind::vram, .vramGb = 1.0}},
        {"0.00.121.504 I srv  llama_server: listening on http://127.0.0.1:8888",
         Event{.kind = Kind::listening}},
        {"srv  llama_server: listening on http://[::1]:8080", Event{.kind = Kind::listening}},
        // Main memory is no video memory.
        {"load_tensors:   CPU_Mapped model buffer size =   315.30 MiB", std::nullopt},
        {"load_tensors:          CPU model buffer size =   315.30 MiB", std::nullopt},
        {"load_tensors:   CPU_REPACK model buffer size =  1200.00 MiB", std::nullopt},
        {"load_tensors:    CUDA_Host model buffer size =   520.00 MiB", std::nullopt},
        // Lines around them that announce nothing.
        {"load_tensors: offloading 28 repeating layers to GPU", std::nullopt},
        {"load_tensors: offloading output layer to GPU", std::nullopt},
        {"llama_kv_cache:    Vulkan0 KV buffer size =  1024.00 MiB", std::nullopt},
        {"llama_context:    Vulkan0 compute buffer size =   300.00 MiB", std::nullopt},
        {"llama_model_load_from_file_impl: using device Vulkan0 (AMD Radeon RX 7600) - 7920 MiB free",
         std::nullopt},
        {"srv    load_model: initializing slots, n_slots = 4", std::nullopt},
        {"srv  llama_server: model loaded", std::nullopt},
        {"main: HTTP server is listening, hostname: 127.0.0.1, port: 8080, http threads: 11", std::nullopt},
        {"0.00.000.512 I build: 6990 (a1b2c3d4) with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu",
         std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseLocalServerLogEvent(QString::fromUtf8(c.line)), c.event) << c.line;
}

TEST_F(ServerManagerTest, ResolvesRelativePathsAgainstTheRuntimeFolder)
{
    // The path is cleaned as text: "x/.." cancels out although no folder x exists.
    EXPECT_EQ(manager->resolvePath(QStringLiteral("bin/./x/../llama-server")),
              test::nativePath(runtime.filePath(QStringLiteral("bin/llama-server"))));
    // An absolute path is not joined to the runtime folder, but its doubled slash is still
    // reduced.
    EXPECT_EQ(manager->resolvePath(QStringLiteral("/opt//models/m.gguf")),
              test::nativePath(QStringLiteral("/opt/models/m.gguf")));
    // Ties the default server path of the configuration to the place where SetUp put the program.
    EXPECT_EQ(manager->resolvePath(config.serverPath), test::nativePath(serverPath()));
}

TEST_F(ServerManagerTest, StartsTheServerDetachedReportsItsProgressAndStopsIt)
{
    const qint64 pid = startListening();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(manager->hasOwnedProcess());

    // Written by the started program itself, so the arguments are checked as they arrived and not
    // as they were sent.
    const QJsonObject recorded = record();
    QStringList arguments;
    for (const auto value : recorded.value(QLatin1String("arguments")).toArray())
        arguments.append(value.toString());
    // The configuration holds a relative model path, but the server gets it absolute. It runs in
    // the folder of its own program, as checked next, where the relative path would lead
    // elsewhere.
    EXPECT_EQ(arguments, buildLocalServerArguments(config, test::nativePath(runtime.filePath(
                                                               QStringLiteral("models/model.gguf")))));
    EXPECT_EQ(QDir::fromNativeSeparators(recorded.value(QLatin1String("cwd")).toString()),
              runtime.filePath(kServerFolder));

#ifndef Q_OS_WIN
    // Its own session, SIGPIPE ignored: it outlives the application.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted after the last ")". From "7 (llama-server) S 1 7 7 0" this leaves S, 1,
    // 7, 7, 0: state, parent, process group, session.
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    // A session id equal to the pid means the process leads a session of its own, so closing the
    // application's terminal does not take it along.
    EXPECT_EQ(fields.value(3).toLongLong(), pid); // the session id
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:")) {
            // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on
            // Linux, so the bit is 0x1000. Without it the server would die on writing its log
            // after the application closed the pipe.
            EXPECT_TRUE(line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGPIPE - 1)));
        }
    }
#endif

    // The loading lines come on standard error, the listening line on
    // standard output: the two pipes are read apart, so wait for the last.
    EXPECT_TRUE(waitUntil([this] { return hasEvent(Kind::vram); }));
    using Event = LocalServerLogEvent;
    // Checked apart from the loading events, and without a claim about the order between the
    // groups.
    EXPECT_EQ(ofKinds(events, {Kind::download}), QList<Event>({{.kind = Kind::download, .percent = 0},
                                                               {.kind = Kind::download, .percent = 45.5},
                                                               {.kind = Kind::download, .percent = 100}}));
    EXPECT_EQ(ofKinds(events, {Kind::model, Kind::tensors, Kind::vram}),
              QList<Event>({{.kind = Kind::model},
                            {.kind = Kind::tensors, .loaded = 150, .total = 459},
                            {.kind = Kind::tensors, .loaded = 459, .total = 459},
                            {.kind = Kind::vram, .vramGb = 8}}));
    EXPECT_TRUE(lines.contains(QStringLiteral("Downloading model.gguf  45.5%")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("main: server is listening on http://127.0.0.1:%1 - starting the main loop")
            .arg(config.port)));
    // Lines reach the callback without their line ends, and blank lines are dropped. The test for
    // empty comes first because back() needs at least one character.
    for (const QString &line : lines)
        EXPECT_TRUE(!line.isEmpty() && !line.back().isSpace()) << line.toStdString();

    EXPECT_TRUE(awaitTask(manager->testApi(config)));
    EXPECT_TRUE(awaitTask(manager->warmupModel(config)));
    // The server's own log shows that the warm-up reached the chat address. The line travels
    // through a pipe, so it can arrive after the HTTP answer and has to be waited for.
    EXPECT_TRUE(waitUntil([this] {
        return lines.contains(
            QStringLiteral("srv  log_server_r: request: POST /v1/chat/completions 127.0.0.1"));
    }));

    // This server obeys the terminate signal, so the stop needs one signal and is not forced.
    const LocalServerStopResult stopped = awaitTask(manager->stop());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.forced);
    EXPECT_EQ(stopped.error, std::nullopt);
    EXPECT_FALSE(manager->hasOwnedProcess());
    EXPECT_FALSE(isRunning(pid));
    EXPECT_EQ(control->sent, (QList<std::pair<qint64, int>>{{pid, 15}}));
    // An end that was asked for is not reported as an exit. The pause gives a wrong report time to
    // show up.
    settle();
    EXPECT_TRUE(exits.isEmpty());
}

TEST_F(ServerManagerTest, StartsWithMoeOffloadInAFormTheServerTakes)
{
    config.cpuMoeOffload = true;
    EXPECT_TRUE(start().started);
    // Waits for either outcome: a server that rejects the flag ends early, and the next check then
    // shows its log instead of a bare timeout.
    ASSERT_TRUE(waitUntil([this] { return hasEvent(Kind::listening) || !exits.isEmpty(); }));
    EXPECT_TRUE(exits.isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_EQ(record().value(QLatin1String("arguments")).toArray().last().toString(),
              QStringLiteral("-cmoe"));
    EXPECT_TRUE(awaitTask(manager->testApi(config)));
}

TEST_F(ServerManagerTest, ReportsTheProgressOfTodaysServer)
{
    useScenario("current-log");
    startListening();
    using Event = LocalServerLogEvent;
    // The whole list is compared here, unfiltered, so the order up to the listening event counts
    // and no further event may have come in between.
    EXPECT_EQ(events, QList<Event>({{.kind = Kind::model},
                                    {.kind = Kind::tensors},
                                    {.kind = Kind::tensors, .loaded = 29, .total = 29},
                                    {.kind = Kind::vram, .vramGb = 6.0},
                                    {.kind = Kind::listening}}));
    const QRegularExpression listening(
        QStringLiteral("^[0-9]+\\.[0-9]{2}\\.[0-9]{3}\\.[0-9]{3} I srv  llama_server: listening on "
                       "http://127\\.0\\.0\\.1:%1$")
            .arg(config.port));
    // The time stamp and level letter stay in the line that is passed on, though the event parser
    // looks past them.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
        return listening.match(line).hasMatch();
    })) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(awaitTask(manager->warmupModel(config)));
}

// The fake server starts the way the real one was seen to: connections
// refused, then 503 "Loading model" to every call, then the API with the
// model listed by its absolute path.
TEST_F(ServerManagerTest, TheServerRefusesThenAnswersLoadingUntilItIsReady)
{
    const QByteArray loading =
        R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
    // Ends the server of the previous step, waits until it is gone, and then starts one with new
    // delays on a new port. Lines and events are cleared before the start so that later waits
    // cannot be met by what the old server printed.
    const auto restart = [this](const char *refuseMs, const char *loadingMs) {
        if (const auto pid = startedProcessId(); pid && manager->hasOwnedProcess()) {
            manager->terminateOwnedProcess();
            EXPECT_TRUE(waitUntil([pid] { return !isRunning(*pid); }));
        }
        qputenv("FAKE_LLAMA_REFUSE_MS", refuseMs);
        qputenv("FAKE_LLAMA_LOADING_MS", loadingMs);
        config = config.copyWith({.port = freePort()});
        lines.clear();
        events.clear();
        EXPECT_TRUE(start().started);
    };

    // A refusal of 20 seconds lasts longer than this step. The "system info:" line shows that the
    // process is alive although nothing listens yet, so the refused connection is not due to a
    // process that failed to start.
    restart("20000", "0");
    ASSERT_TRUE(waitUntil([this] { return hasLine(QStringLiteral("system info:")); }));
    EXPECT_EQ(fetch("GET", url("/health")).error, QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(awaitTask(manager->testApi(config)));
    EXPECT_FALSE(hasEvent(Kind::model));

    restart("0", "20000");
    // The last of the loading lines this server prints before it is ready, so the port already
    // answers 503.
    ASSERT_TRUE(waitUntil([this] { return hasEvent(Kind::vram); }));
    for (const auto &[method, path] : {std::pair{"GET", "/health"}, std::pair{"GET", "/v1/models"},
                                       std::pair{"POST", "/v1/chat/completions"}}) {
        SCOPED_TRACE(path);
        const Answer answer = fetch(method, url(path), R"({"messages":[],"stream":true})");
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, loading);
    }
    // A 503 is an answer but does not count as a working API, unlike the 404 accepted in other
    // tests. The warm-up fails as well, since it cannot get a model list.
    EXPECT_FALSE(awaitTask(manager->testApi(config)));
    EXPECT_FALSE(awaitTask(manager->warmupModel(config)));
    EXPECT_FALSE(hasEvent(Kind::listening));

    restart("0", "0");
    ASSERT_TRUE(waitUntil([this] { return hasEvent(Kind::listening); }));
    const Answer models = fetch("GET", url("/v1/models"));
    EXPECT_EQ(models.status, 200);
    // The model id is the absolute path, not the relative one from the configuration.
    EXPECT_EQ(QJsonDocument::fromJson(models.body)["data"][0]["id"].toString(),
              runtime.filePath(QStringLiteral("models/model.gguf")));
    EXPECT_EQ(fetch("GET", url("/health")).body, R"({"status":"ok"})");
}

// SIGTERM stops the generation at once, but the server, like the real one,
// ends only when the client lets go of the open stream: a stop in the
// meantime needs the kill.
TEST_F(ServerManagerTest, AServerHoldsAnOpenStreamAfterTerminate)
{
#ifdef Q_OS_WIN
    GTEST_SKIP()
        << "a terminate request that the server handles is SIGTERM; Windows ends it with TerminateProcess";
#endif
    qputenv("FAKE_LLAMA_TOKEN_MS", "5");
    // Long enough for the stream to be still open when the server is told to end.
    qputenv("FAKE_LLAMA_STREAM_PIECES", "100000");
    // The second round waits this time out in full before the kill, so it is cut short. The
    // manager takes its limits when it is built, hence the new one.
    timings.terminateWait = 150ms;
    makeManager();
    for (const bool clientLetsGo : {true, false}) {
        SCOPED_TRACE(clientLetsGo ? "the client lets go" : "the manager stops it");
        config = config.copyWith({.port = freePort()});
        events.clear();
        exits.clear();
        // After the first round no server is left, so each round launches its own on a fresh port.
        const qint64 pid = startListening();
        QNetworkAccessManager network;
        QNetworkRequest request(url("/v1/chat/completions"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        const std::unique_ptr<QNetworkReply> stream(
            network.post(request, R"({"messages":[],"stream":true})"));
        qsizetype received = 0;
        QObject::connect(stream.get(), &QNetworkReply::readyRead,
                         [&] { received += stream->readAll().size(); });
        // More than a few first bytes, so the stream is really flowing when the signal comes.
        ASSERT_TRUE(waitUntil([&] { return received > 1000; }));

        if (clientLetsGo) {
            lines.clear();
#ifndef Q_OS_WIN
            ::kill(pid_t(pid), SIGTERM);
#endif
            ASSERT_TRUE(waitUntil([this] { return hasLine(QStringLiteral("cleaning up before exit")); }));
            settle();
            // The pause before this lets bytes already on their way arrive. Four more pauses, 120
            // ms in all, must then bring nothing new while the connection stays open.
            const qsizetype stoppedAt = received;
            for (int i = 0; i < 4; ++i)
                settle();
            EXPECT_EQ(received, stoppedAt);
            EXPECT_FALSE(stream->isFinished());
            EXPECT_TRUE(isRunning(pid));
            stream->abort();
            ASSERT_TRUE(waitUntil([this] { return !exits.isEmpty(); }));
            // The server left by itself after the client let go, so the code is 0 and not that of
            // a killed process.
            EXPECT_EQ(exits, QList<int>({0}));
        } else {
            // The client still holds the stream, so signal 15 has no visible end within 150 ms and
            // signal 9 follows.
            const LocalServerStopResult stopped = awaitTask(manager->stop());
            EXPECT_TRUE(stopped.stopped);
            EXPECT_TRUE(stopped.forced);
            EXPECT_EQ(control->sent, (QList<std::pair<qint64, int>>{{pid, 15}, {pid, 9}}));
            EXPECT_TRUE(exits.isEmpty());
        }
        EXPECT_FALSE(manager->hasOwnedProcess());
        EXPECT_FALSE(isRunning(pid));
    }
}

// Calls that wait take turns: a second start made while the first still
// checks the process table (tasklist can take seconds) finds the first one's
// server owned instead of launching one that cannot bind; a start made while
// a stop runs starts a new server once the old one is gone.
TEST_F(ServerManagerTest, StartsAndStopsTakeTurns)
{
    // Keeps the first start inside its process check, so the second call falls into that gap every
    // time and not by luck.
    control->holdAnyServerCheck = true;
    auto first = startTask();
    auto second = startTask();
    ASSERT_TRUE(waitUntil([this] { return control->anyServerChecks >= 1; }));
    settle();
    // Had the second start not waited, it would have begun a check of its own and the count would
    // be 2.
    EXPECT_EQ(control->anyServerChecks, 1); // the second waits its turn
    control->holdAnyServerCheck = false;
    const LocalServerStartResult launched = awaitTask(std::move(first));
    EXPECT_TRUE(launched.started);
    EXPECT_NE(launched.launch, 0u);
    // The second start finds the first one's server owned and launches nothing; the launch count
    // below confirms it.
    EXPECT_FALSE(awaitTask(std::move(second)).started);
    EXPECT_EQ(*launches, 1);
    ASSERT_TRUE(waitUntil([this] { return hasEvent(Kind::listening); }));
    const qint64 pid = startedProcessId().value();

    // A stop of another launch leaves the server alone.
    const LocalServerStopResult other = awaitTask(manager->stopLaunch(launched.launch + 1));
    // The result says that the launch asked for is not running, which holds here without a signal
    // being sent.
    EXPECT_TRUE(other.stopped);
    EXPECT_TRUE(manager->hasOwnedProcess());
    EXPECT_TRUE(control->sent.isEmpty());

    events.clear();
    // Begun but not awaited. The start on the next line runs the event loop, so both calls are
    // under way together and the start has to wait for the stop.
    auto stopping = manager->stop();
    const LocalServerStartResult next = start();
    EXPECT_TRUE(next.started);
    // Launch numbers grow, so a number kept from an earlier server cannot match a later one.
    EXPECT_GT(next.launch, launched.launch);
    EXPECT_TRUE(awaitTask(std::move(stopping)).stopped);
    EXPECT_FALSE(isRunning(pid));
    EXPECT_EQ(*launches, 2);
    // Until the new server writes its record the file still holds the old pid, so both the changed
    // pid and the event are awaited.
    ASSERT_TRUE(waitUntil([this, pid] { return startedProcessId() != pid && hasEvent(Kind::listening); }));
    EXPECT_TRUE(manager->hasOwnedProcess());

    // The launch that is owned stops.
    EXPECT_TRUE(awaitTask(manager->stopLaunch(next.launch)).stopped);
    EXPECT_FALSE(manager->hasOwnedProcess());
    settle();
    EXPECT_TRUE(exits.isEmpty());
}

// The owned server is known by how it was started: a configuration that
// would start it with another program or command line does not match it;
// one that differs only in what stays off the command line does.
TEST_F(ServerManagerTest, KnowsWhetherTheOwnedServerWasStartedAsAConfigurationWouldStartIt)
{
    EXPECT_FALSE(manager->ownedProcessStartedWith(config)) << "nothing owned yet";
    const LlmServerConfig started = config;
    ASSERT_TRUE(start().started);
    const QString otherModel = runtime.filePath(QStringLiteral("models/other.gguf"));
    // Batch sizes and threads count as the same because the command line does not carry them from
    // the configuration. The absolute model path counts as the same because paths are compared
    // after they are resolved.
    const struct {
        const char *name;
        LlmServerConfig::Changes changes;
        bool same;
    } cases[] = {
        {"unchanged", {}, true},
        {"the model path written absolute",
         {.modelPath = runtime.filePath(QStringLiteral("models/model.gguf"))},
         true},
        {"threads, batch sizes, stop at exit",
         {.threads = 12, .batchSize = 1024, .ubatchSize = 1024, .stopOnAppExit = false},
         true},
        {"context size", {.ctxSize = 65536}, false},
        {"port", {.port = started.port + 1}, false},
        {"host", {.host = QStringLiteral("0.0.0.0")}, false},
        {"model", {.modelPath = otherModel}, false},
        {"MoE offload", {.cpuMoeOffload = true}, false},
        {"program", {.serverPath = QStringLiteral("bin/other/llama-server")}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LlmServerConfig asked = started.copyWith(c.changes);
        EXPECT_EQ(manager->ownedProcessStartedWith(asked), c.same);
        // Compares two configurations without looking at a process, and must agree with the answer
        // for the owned server.
        EXPECT_EQ(manager->startSameServer(started, asked), c.same);
    }
    ASSERT_TRUE(awaitTask(manager->stop()).stopped);
    EXPECT_FALSE(manager->ownedProcessStartedWith(started)) << "nothing owned any more";
}

TEST_F(ServerManagerTest, UsesAServerThatAlreadyAnswersWithoutOwningIt)
{
    // Start asks the address first and launches nothing if a server answers there, whatever it is.
    // Ownership stays with whoever started that server.
    HttpTestServer running; // answers 404 at /v1/models: still a server
    config = config.copyWith({.port = running.port()});
    EXPECT_FALSE(start().started);
    EXPECT_FALSE(manager->hasOwnedProcess());
    // A launched fake server would have written this file.
    EXPECT_FALSE(QFile::exists(recordPath()));
    const LocalServerStopResult stopped = awaitTask(manager->stop());
    // With nothing owned a stop succeeds without sending a signal, so callers need not ask first.
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.forced);
    // Must leave a server alone that the manager did not start.
    manager->terminateOwnedProcess();
    EXPECT_TRUE(control->sent.isEmpty());
}

TEST_F(ServerManagerTest, RefusesToStartWithTheReason)
{
    // The file exists, so it passes the check for a present program, and the failure comes from
    // the attempt to launch it.
    QFile notAProgram(runtime.filePath(QStringLiteral("bin/text")));
    ASSERT_TRUE(notAProgram.open(QIODevice::WriteOnly));
    notAProgram.write("not a program");
    notAProgram.close();

    struct Case {
        const char *name;
        bool anyServerRunning;
        QString serverPath;
        QString modelPath;
        QString error;
    };
    const QString model = QStringLiteral("models/model.gguf");
    // Each row has one thing wrong and expects its own reason. Paths appear in resolved form:
    // "models/../models/none.gguf" is named as models/none.gguf. A folder does not pass as a
    // model, although the path exists.
    const Case cases[] = {
        {"another llama-server runs", true, config.serverPath, model,
         QStringLiteral(
             "Exception: На компьютере уже найден процесс llama-server, но сервер по выбранному адресу "
             "недоступен.")},
        {"no server program", false, QStringLiteral("bin/none/llama-server"), model,
         QStringLiteral("Exception: llama-server не найден: ")
             + test::nativePath(runtime.filePath(QStringLiteral("bin/none/llama-server")))},
        {"no model", false, config.serverPath, QStringLiteral("models/../models/none.gguf"),
         QStringLiteral("Exception: GGUF-модель не найдена: ")
             + test::nativePath(runtime.filePath(QStringLiteral("models/none.gguf")))},
        {"a folder as the model", false, config.serverPath, QStringLiteral("models"),
         QStringLiteral("Exception: GGUF-модель не найдена: ")
             + test::nativePath(runtime.filePath(QStringLiteral("models")))},
        {"a server program that cannot run", false, QStringLiteral("bin/text"), model,
         QStringLiteral("Exception: Не удалось запустить ")
             + test::nativePath(runtime.filePath(QStringLiteral("bin/text")))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, so the process reported in the first row does not hide the reasons of
        // the later ones.
        control->anyServerRunning = c.anyServerRunning;
        config = config.copyWith({.serverPath = c.serverPath, .modelPath = c.modelPath});
        // Compared by its beginning, because a failed launch can add the system's own explanation
        // after the path.
        EXPECT_TRUE(startFailure().startsWith(c.error)) << startFailure().toStdString();
        EXPECT_FALSE(manager->hasOwnedProcess());
    }
    EXPECT_FALSE(QFile::exists(recordPath()));
}

TEST_F(ServerManagerTest, AnUnexpectedEndReportsTheRealExitCode)
{
    useScenario("crash");
    EXPECT_TRUE(start().started);
    ASSERT_TRUE(waitUntil([this] { return !exits.isEmpty(); }));
    // The exit code of the process is passed on unchanged, so the application can show it next to
    // the last log lines.
    EXPECT_EQ(exits, QList<int>({3}));
    EXPECT_FALSE(manager->hasOwnedProcess());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &line) {
        return line.contains(QStringLiteral("error loading model"));
    }));

    SCOPED_TRACE("ended by a signal");
    useScenario("serve");
    exits.clear();
    const qint64 pid = startListening();
    // Kills the process past the manager, which has to notice the end by itself and give up
    // ownership.
    killProcess(pid);
    ASSERT_TRUE(waitUntil([this] { return !exits.isEmpty(); }));
    EXPECT_EQ(exits, QList<int>({kKilledExitCode}));
    EXPECT_FALSE(manager->hasOwnedProcess());
}

TEST_F(ServerManagerTest, StopKillsAServerThatIgnoresTerminate)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "no process ignores TerminateProcess: Windows ends the server at the first step";
#endif
    useScenario("ignore-term");
    // The wait after signal 15 passes in full here, so a short one keeps the test quick.
    timings.terminateWait = 150ms;
    makeManager();
    const qint64 pid = startListening();
    const LocalServerStopResult stopped = awaitTask(manager->stop());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.forced);
    EXPECT_EQ(stopped.error, std::nullopt);
    EXPECT_FALSE(isRunning(pid));
    // The order matters: the server first gets the chance to end by itself, and the kill comes
    // after the wait.
    EXPECT_EQ(control->sent, (QList<std::pair<qint64, int>>{{pid, 15}, {pid, 9}}));
    settle();
    EXPECT_TRUE(exits.isEmpty());
}

TEST_F(ServerManagerTest, AServerThatSurvivesTheKillStaysOwned)
{
    struct Case {
        const char *name;
        QList<int> refused;
        std::optional<QString> error;
    };
    // In the first row the signals count as sent but change nothing, so the wait runs out. In the
    // second the error text of the control is passed on without its "Exception: " prefix.
    const Case cases[] = {
        {"signals without effect", {}, QStringLiteral("Процесс не завершился по таймауту.")},
        {"signals refused", {15, 9}, QStringLiteral("Operation not permitted")},
    };
    useScenario("ignore-term");
    // Both waits pass in full in each round, so they are kept to 60 and 40 ms.
    timings = {.terminateWait = 60ms, .killWait = 40ms, .processCheck = 20ms, .stopPollPause = 10ms};
    makeManager();
#ifdef Q_OS_WIN
    control->swallowed = {15, 9}; // either would end it for real
#else
    // Signal 15 is really delivered here, as the server ignores it. Signal 9 cannot be ignored by
    // a process, so it has to be held back.
    control->swallowed = {9};
#endif
    const qint64 pid = startListening();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control->refused = c.refused;
        const LocalServerStopResult stopped = awaitTask(manager->stop());
        EXPECT_FALSE(stopped.stopped);
        EXPECT_TRUE(stopped.forced);
        EXPECT_EQ(stopped.error, c.error);
        // Ownership is kept after a failed stop. The second round relies on it to try again, and
        // the real end is still noticed below.
        EXPECT_TRUE(manager->hasOwnedProcess());
        EXPECT_TRUE(isRunning(pid));
    }
    killProcess(pid);
    ASSERT_TRUE(waitUntil([this] { return !manager->hasOwnedProcess(); }));
    EXPECT_EQ(exits, QList<int>({kKilledExitCode})); // its end, no longer stopping, is reported
}

TEST_F(ServerManagerTest, TerminateKillsAtOnceAndReportsNothing)
{
    const qint64 pid = startListening();
    manager->terminateOwnedProcess();
    EXPECT_FALSE(manager->hasOwnedProcess());
    // Signal 15 is skipped, and the call returns without waiting for the end, so the test waits
    // for it itself.
    EXPECT_EQ(control->sent, (QList<std::pair<qint64, int>>{{pid, 9}}));
    EXPECT_TRUE(waitUntil([pid] { return !isRunning(pid); }));
    settle();
    EXPECT_TRUE(exits.isEmpty());
    // The process is no longer owned, so a second call sends nothing. A signal to a pid kept from
    // before could hit another process that got the number later.
    manager->terminateOwnedProcess();
    EXPECT_EQ(control->sent.size(), 1);
}

TEST_F(ServerManagerTest, AServerLeftRunningOutlivesItsManager)
{
    const qint64 pid = startListening();
    // Destroying the manager does not end the server; that takes a stop or
    // terminateOwnedProcess(). TearDown still finds the process through the record file.
    manager.reset();
    settle();
    EXPECT_TRUE(isRunning(pid));
}

TEST_F(ServerManagerTest, TestApiTakesAnyAnswerOfARunningServer)
{
    struct Case {
        const char *name;
        std::optional<ScriptedReply> models; // none: nothing listens
        bool answers;
    };
    // The line runs between 499 and 500: a status below 500 shows a working server, even if it
    // refuses the request. The head of the answer is enough, so a body that stalls after 2 bytes
    // still counts, while a head that does not come counts as no server.
    const Case cases[] = {
        {"200", ScriptedReply::json(200, {{"data", OrderedJson::array()}}), true},
        {"401", ScriptedReply::text(401, "no"), true},
        {"404", ScriptedReply::text(404, "<html>"), true},
        {"499", ScriptedReply::text(499, ""), true},
        {"500", ScriptedReply::text(500, "boom"), false},
        {"body that never ends", ScriptedReply::text(200, "0123456789").stallAfter(2), true},
        {"head that never comes", ScriptedReply::text(200, "").stallHead(), false},
        {"nothing listens", std::nullopt, false},
    };
    // wine's network set-up takes longer than a Linux loopback answer.
    timings.apiTest = kAnswerLimit;
    makeManager();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        if (c.models)
            server.setDefault("GET", "/v1/models", *c.models);
        // Lives to the end of the round, so its port keeps refusing while the request runs.
        const test::RefusingPort refusing;
        config = config.copyWith({.port = c.models ? server.port() : refusing.port()});
        EXPECT_EQ(awaitTask(manager->testApi(config)), c.answers);
        // The request has to be closed even if its answer stalled; a connection left open would
        // keep a slot of the server busy.
        EXPECT_TRUE(server.waitForAllClosed());
        for (const auto &request : server.requests())
            EXPECT_FALSE(request.hasHeader("authorization"));
    }
}

TEST_F(ServerManagerTest, WarmupSendsOneTinyRequestWithTheFirstModel)
{
    // The first id is blank and gets skipped. The second is trimmed, so the request names "qwen3".
    const OrderedJson models = {{"data", {{{"id", " "}}, {{"id", " qwen3 "}}}}};
    const OrderedJson reply = {{"choices", {{{"message", {{"content", "готово"}}}}}}};
    struct Case {
        const char *name;
        ScriptedReply models;
        std::optional<ScriptedReply> chat; // none: no chat request may come
        bool warm;
    };
    // The two requests are judged differently. The model list is needed whole, so one that stalls
    // is a failure. For the chat the status 200 is enough, so an answer that stalls after 3 bytes
    // still counts as warm.
    const Case cases[] = {
        {"answers 200", ScriptedReply::json(200, models), ScriptedReply::json(200, reply), true},
        {"answers 500", ScriptedReply::json(200, models), ScriptedReply::text(500, "boom"), false},
        {"answer that never ends", ScriptedReply::json(200, models),
         ScriptedReply::json(200, reply).stallAfter(3), true},
        {"no usable model", ScriptedReply::json(200, {{"data", {{{"id", ""}}}}}), std::nullopt, false},
        {"model list fails", ScriptedReply::text(503, "busy"), std::nullopt, false},
        {"model list that never ends", ScriptedReply::json(200, models).stallAfter(10), std::nullopt, false},
    };
    // Only the limit for the model list is shortened, since that is the request whose stalled
    // answer is waited out.
    timings.warmupModelList = kAnswerLimit;
    makeManager();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        server.setDefault("GET", "/v1/models", c.models);
        if (c.chat)
            server.setDefault("POST", "/v1/chat/completions", *c.chat);
        config = config.copyWith({.port = server.port()});
        EXPECT_EQ(awaitTask(manager->warmupModel(config)), c.warm);
        const auto chats = server.requestsTo("/v1/chat/completions");
        // Asserted before the first element is read. It also shows that without a usable model no
        // chat request is sent.
        ASSERT_EQ(chats.size(), c.chat ? 1 : 0);
        if (c.chat) {
            // Compared byte for byte, so the order of the keys counts too. The answer is limited
            // to 8 tokens to keep the request cheap.
            EXPECT_EQ(chats[0].body,
                      R"({"model":"qwen3","messages":[{"role":"user","content":"Ответь одним словом: )"
                      R"(готово"}],"temperature":0,"max_tokens":8,"stream":false})");
            EXPECT_EQ(chats[0].header("content-type"), "application/json; charset=utf-8");
        }
        EXPECT_TRUE(server.waitForAllClosed());
    }
}

// A failed ASSERT leaves just this function, not the calling test, and it requires the function to
// return void.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

TEST(ServerProcessesTest, FindsRunningServersInTheProcessTable)
{
    QTemporaryDir proc;
    // Writes the two files the reader looks at in the layout of the Linux process table: the name
    // with a line end in comm, and pid, name in parentheses and state in stat.
    const auto add = [&](const char *pid, const char *comm, const char *state) {
        writeFile(proc.filePath(QString::fromLatin1(pid) + "/comm"), QByteArray(comm) + "\n");
        writeFile(proc.filePath(QString::fromLatin1(pid) + "/stat"),
                  QByteArray(pid) + " (" + comm + ") " + state + " 1 100 100 0");
    };
    // A zombie has the right name but has ended, so it must not count as a running server.
    add("200", "llama-server", "Z");
    add("300", "bash", "S");
    // A reader that stopped at the first ")" would take the wrong field as the state; the test
    // expects R.
    add("400", "my (llama) x", "R");
    // The folder "self" is no pid. Its matching name must not count, or a process would be found
    // twice or wrongly.
    writeFile(proc.filePath("self/comm"), "llama-server\n");
    EXPECT_FALSE(procListsProgram(proc.path(), QStringLiteral("llama-server")));
    EXPECT_EQ(procProcessState(proc.path(), 400), 'R');
    EXPECT_EQ(procProcessState(proc.path(), 500), std::nullopt);
    // The same question now gives yes, so the earlier no was due to the rows above and not to a
    // reader that finds nothing.
    add("100", "llama-server", "S");
    EXPECT_TRUE(procListsProgram(proc.path(), QStringLiteral("llama-server")));

    ProcFsServerProcessControl control(proc.path());
    EXPECT_TRUE(awaitTask(control.isAnyServerRunning()));
    EXPECT_TRUE(awaitTask(control.isProcessRunning(100, 100ms)));
    EXPECT_FALSE(awaitTask(control.isProcessRunning(200, 100ms)));
    EXPECT_FALSE(awaitTask(control.isProcessRunning(500, 100ms)));
}

TEST(ServerProcessesTest, SeesARealServerProcessAndItsEnd)
{
    QTemporaryDir folder;
    const QString model = folder.filePath(QStringLiteral("model.gguf"));
    writeFile(model, "GGUF");
    qputenv("FAKE_LLAMA_SCENARIO", "no-listen");
    qputenv("FAKE_LLAMA_RECORD", "");
    // The process object passes to the caller, which deletes it at the end of the test.
    QProcess *process =
        awaitTask(startDetachedProcess(kFakeServer, {QStringLiteral("--model"), model}, folder.path()));
    const qint64 pid = process->processId();
    PlatformControl control;
#ifndef Q_OS_WIN // wine's tasklist lists no process
    EXPECT_TRUE(awaitTask(control.isAnyServerRunning()));
#endif
    EXPECT_TRUE(awaitTask(control.isProcessRunning(pid, 100ms)));
    EXPECT_EQ(control.sendSignal(pid, 9), std::nullopt);
    // Sending the signal without an error does not mean the process has ended yet, so its end is
    // awaited.
    EXPECT_TRUE(waitUntil([&] { return !awaitTask(control.isProcessRunning(pid, 100ms)); }));
    EXPECT_TRUE(control.sendSignal(0, 15).has_value()); // never the whole process group
    delete process;
}

TEST(ServerProcessesTest, ReadsTasklistOutput)
{
    // Tasklist prints one quoted row for each process: image name, pid, session name, session
    // number and memory. Image names are compared without regard to case.
    const QString listed =
        QStringLiteral("\"llama-server.exe\",\"11872\",\"Console\",\"1\",\"1 204 556 K\"\r\n");
    const QString upper = QStringLiteral("\"LLAMA-SERVER.EXE\",\"4242\",\"Services\",\"0\",\"88 K\"\r\n");
    const QString none = QStringLiteral("INFO: No tasks are running which match the specified criteria.\r\n");
    EXPECT_TRUE(tasklistListsImage(0, listed, QStringLiteral("llama-server.exe")));
    EXPECT_TRUE(tasklistListsImage(0, upper, QStringLiteral("llama-server.exe")));
    EXPECT_FALSE(tasklistListsImage(0, none, QStringLiteral("llama-server.exe")));
    // An exit code other than 0 makes the output count for nothing, even if it holds a matching
    // row.
    EXPECT_FALSE(tasklistListsImage(1, listed, QStringLiteral("llama-server.exe")));
    EXPECT_TRUE(tasklistListsProcessId(0, listed, 11872));
    // 1187 is the beginning of 11872, so the whole field has to match and not just a part of the
    // text.
    EXPECT_FALSE(tasklistListsProcessId(0, listed, 1187));
    EXPECT_FALSE(tasklistListsProcessId(0, none, 11872));
    EXPECT_FALSE(tasklistListsProcessId(1, listed, 11872));
}

TEST(ServerProcessesTest, AsksTasklistTheWayWindowsDoes)
{
    QTemporaryDir folder;
#ifdef Q_OS_WIN
    // The fake tool as tasklist.exe: it prints $FAKE_TOOL_STDOUT, logs its
    // arguments and ends with $FAKE_TOOL_EXIT; $FAKE_TOOL_HANG makes it
    // outlive any limit.
    const QString program = folder.filePath(QStringLiteral("tasklist.exe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(NUV_FAKE_TOOL_PATH), program));
    const QString log = folder.filePath(QStringLiteral("runs.log"));
    test::ScopedEnv logEnv("FAKE_TOOL_LOG", log);
    test::ScopedEnv outEnv("FAKE_TOOL_STDOUT", std::nullopt);
    test::ScopedEnv exitEnv("FAKE_TOOL_EXIT", std::nullopt);
    test::ScopedEnv hangEnv("FAKE_TOOL_HANG", std::nullopt);
    const auto prepare = [&](const QByteArray &text, int code) {
        qputenv("FAKE_TOOL_STDOUT", text);
        qputenv("FAKE_TOOL_EXIT", QByteArray::number(code));
    };
    // The tool adds a line of JSON for each run, so the last line belongs to the latest call.
    const auto lastArguments = [&] {
        QFile file(log);
        file.open(QIODevice::ReadOnly);
        const auto record = QJsonDocument::fromJson(file.readAll().trimmed().split('\n').last()).object();
        QStringList result;
        for (const auto value : record.value(QLatin1String("arguments")).toArray())
            result += value.toString();
        return result;
    };
    const auto hang = [&] { qputenv("FAKE_TOOL_HANG", folder.filePath(QStringLiteral("pid")).toUtf8()); };
#else
    const QString program = folder.filePath(QStringLiteral("tasklist"));
    const QString output = folder.filePath(QStringLiteral("output"));
    const QString arguments = folder.filePath(QStringLiteral("arguments"));
    // The fake prints the prepared output, remembers its arguments and ends
    // with the prepared code; "hang" makes it outlive any limit.
    writeFile(program,
              QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n[ -f '%2.hang' ] && exec sleep 30\n"
                             "cat '%2'\nexit $(cat '%2.code')\n")
                  .arg(arguments, output)
                  .toUtf8());
    // A script needs the read permission besides the execute one, because the shell has to open
    // the file.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    const auto prepare = [&](const QByteArray &text, int code) {
        writeFile(output, text);
        writeFile(output + ".code", QByteArray::number(code));
    };
    // The script writes one argument to a line and replaces the file on each run. An argument with
    // spaces such as "PID eq 11872" therefore stays one entry.
    const auto lastArguments = [&] {
        QFile file(arguments);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    };
    // The script checks for this file and then replaces itself with sleep by exec, so ending the
    // process leaves no sleeping child behind.
    const auto hang = [&] { writeFile(output + ".hang", ""); };
#endif
    TasklistServerProcessControl control(program);
    // Room for a slow start of the tool (wine starts a program in seconds when
    // the machine is busy); the hang below tests the limit itself.
    const auto enough = 60s;

    prepare("\"llama-server.exe\",\"11872\",\"Console\",\"1\",\"1 204 556 K\"\r\n", 0);
    EXPECT_TRUE(awaitTask(control.isAnyServerRunning()));
    // The filter is a single argument. A separate "/FI", CSV output and no header row give the
    // parser the form it expects.
    EXPECT_EQ(lastArguments(), QStringList({"/FI", "IMAGENAME eq llama-server.exe", "/FO", "CSV", "/NH"}));
    EXPECT_TRUE(awaitTask(control.isProcessRunning(11872, enough)));
    EXPECT_EQ(lastArguments(), QStringList({"/FI", "PID eq 11872", "/FO", "CSV", "/NH"}));
    EXPECT_FALSE(awaitTask(control.isProcessRunning(1187, enough)));

    prepare("INFO: No tasks are running which match the specified criteria.\r\n", 0);
    EXPECT_FALSE(awaitTask(control.isAnyServerRunning()));
    EXPECT_FALSE(awaitTask(control.isProcessRunning(11872, enough)));
    // A matching row together with a failing exit code: the row is not believed.
    prepare("\"llama-server.exe\",\"11872\"\r\n", 1);
    EXPECT_FALSE(awaitTask(control.isAnyServerRunning()));
    EXPECT_FALSE(awaitTask(control.isProcessRunning(11872, enough)));

    hang();
    // After 50 ms without an answer the process counts as running, so a stop does not take a
    // server for gone that may still be there.
    EXPECT_TRUE(awaitTask(control.isProcessRunning(11872, 50ms))); // cannot tell: alive
    // The opposite choice for the general question: if the tool cannot be started, no server is
    // reported, and a start is not blocked by it.
    EXPECT_FALSE(awaitTask(TasklistServerProcessControl(folder.filePath("missing")).isAnyServerRunning()));
}

} // namespace
} // namespace nuv
