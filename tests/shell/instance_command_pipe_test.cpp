#include "shell/instance_command_pipe.h"
#include "shell/native/command_pipe_transport.h"
#include "shell_test_support.h"

#include "base/errors.h"

#include "support/await_task.h"
#include "support/native_path.h"
#include "support/qt_printers.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;

// Short limits, so that failures show quickly; answers come at once.
CommandPipeTimings testTimings()
{
    CommandPipeTimings timings;
    timings.readyWait = 2s;
    timings.openTranscriptLimit = 300ms;
    timings.shutdownLimit = 300ms;
    timings.connectAttempt = 50ms;
    timings.retryPause = 20ms;
    timings.serverReadLimit = 150ms;
    timings.serverStopWait = 500ms;
    return timings;
}

constexpr int kSignalWaitMs = 5000; // returns as soon as the signal comes

class CommandPipeTest : public testing::Test {
protected:
    QTemporaryDir runtime;
    QTemporaryDir files;
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path()};
    test::ScopedEnv userEnv{"USERNAME", QStringLiteral("tester")};

    QString transcript(const QString &name)
    {
        const QString path = files.filePath(name);
        test::writeFile(path, "{}\n");
        return path;
    }

    // A later start in a process of its own.
    static QString openFromSecondProcess(const QString &path, int limitMs = 5000,
                                         const QString &workingFolder = {})
    {
        QProcess peer;
        peer.setWorkingDirectory(workingFolder);
        peer.start(QStringLiteral(NUV_INSTANCE_PEER_PATH),
                   {QStringLiteral("open"), path, QString::number(limitMs)});
        peer.waitForFinished(30000);
        return QString::fromUtf8(peer.readAllStandardOutput()).trimmed();
    }
};

struct RequestCase {
    const char *name;
    QByteArray request; // "@" stands for the folder of the files
    bool accepted;
    bool shutdown;
    bool carriesPath;
    const char *carried = "Допрос 1.NUV"; // the file name of the path handed on
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class EvaluatePipeRequestTest : public CommandPipeTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(EvaluatePipeRequestTest, AnswersByTheRules)
{
    const RequestCase &c = GetParam();
    transcript(QStringLiteral("Допрос 1.NUV"));
    QDir(files.path()).mkdir(QStringLiteral("folder.nuv"));
    test::writeFile(files.filePath(QStringLiteral("notes.txt")), "x");
    QByteArray request = c.request;
    request.replace("@", files.path().toUtf8());

    const PipeRequestOutcome outcome = evaluatePipeRequest(request);
    EXPECT_EQ(outcome.accepted, c.accepted);
    EXPECT_EQ(outcome.shutdown, c.shutdown);
    EXPECT_EQ(outcome.transcriptPath.has_value(), c.carriesPath);
    if (c.carriesPath) {
        EXPECT_EQ(outcome.transcriptPath, test::nativePath(files.filePath(QString::fromUtf8(c.carried))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluatePipeRequestTest,
    testing::Values(
        RequestCase{"shutdown", R"({"version":1,"action":"shutdown"})", true, true, false},
        RequestCase{"versionAsFloat", R"({"version":1.0,"action":"shutdown"})", true, true, false},
        RequestCase{"versionAsText", R"({"version":"1","action":"shutdown"})", false, false, false},
        RequestCase{"versionTwo", R"({"version":2,"action":"shutdown"})", false, false, false},
        RequestCase{"versionTrue", R"({"version":true,"action":"shutdown"})", false, false, false},
        RequestCase{"noVersion", R"({"action":"shutdown"})", false, false, false},
        RequestCase{"otherAction", R"({"version":1,"action":"Shutdown"})", false, false, false},
        RequestCase{"noAction", R"({"version":1})", false, false, false},
        RequestCase{"array", R"([{"version":1,"action":"shutdown"}])", false, false, false},
        RequestCase{"notJson", "shutdown", false, false, false},
        RequestCase{"empty", "", false, false, false},
        RequestCase{"invalidUtf8", "{\"version\":1,\"action\":\"shutdown\",\"x\":\"\xC3\x28\"}", false, false,
                    false},
        RequestCase{"encodedSurrogate", "{\"version\":1,\"action\":\"shutdown\",\"x\":\"\xED\xA0\x80\"}",
                    false, false, false},
        RequestCase{"open", R"({"version":1,"action":"open_transcript","path":"@/Допрос 1.NUV"})", true,
                    false, true},
        RequestCase{"openUntidyPath",
                    R"({"version":1,"action":"open_transcript","path":"  @//./Допрос 1.NUV "})", true, false,
                    true},
        // A path that is no readable file goes on: the workspace says why
        // it cannot open it.
        RequestCase{"openMissing", R"({"version":1,"action":"open_transcript","path":"@/missing.nuv"})", true,
                    false, true, "missing.nuv"},
        RequestCase{"openOtherExtension", R"({"version":1,"action":"open_transcript","path":"@/notes.txt"})",
                    false, false, false},
        RequestCase{"openFolder", R"({"version":1,"action":"open_transcript","path":"@/folder.nuv"})", true,
                    false, true, "folder.nuv"},
        RequestCase{"openWithoutPath", R"({"version":1,"action":"open_transcript","path":null})", false,
                    false, false}),
    [](const testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

TEST_F(CommandPipeTest, PipeNameFollowsTheUserName)
{
    const QString name = InstanceCommandPipe::pipeName();
#ifdef Q_OS_WIN
    EXPECT_EQ(name, QStringLiteral("\\\\.\\pipe\\NUV.Postprocessor.Commands.v1.tester"));
#else
    EXPECT_TRUE(name.startsWith(runtime.path() + u'/')) << name.toStdString();
    EXPECT_TRUE(name.endsWith(QStringLiteral("/NUV.Postprocessor.Commands.v1.tester")));
#endif
    test::ScopedEnv cyrillic("USERNAME", QStringLiteral("Иван"));
    EXPECT_TRUE(InstanceCommandPipe::pipeName().endsWith(QStringLiteral(".v1.____")));
    test::ScopedEnv unset("USERNAME", std::nullopt);
    EXPECT_TRUE(InstanceCommandPipe::pipeName().endsWith(QStringLiteral(".v1.default")));
}

TEST_F(CommandPipeTest, ASecondProcessHandsItsTranscriptToTheRunningInstance)
{
    InstanceCommandPipe pipe(testTimings());
    QSignalSpy commands(&pipe, &InstanceCommandPipe::commands);
    awaitTask(pipe.start());

    const QString path = transcript(QStringLiteral("Протокол [1].nuv"));
    EXPECT_EQ(openFromSecondProcess(files.path() + QStringLiteral("//./Протокол [1].nuv")),
              QStringLiteral("yes"));
    ASSERT_TRUE(commands.count() == 1 || commands.wait(kSignalWaitMs));
    EXPECT_EQ(commands.at(0).at(0).toString(), test::nativePath(path));

    // Started in another folder than the running instance, with a relative path.
    const QString relative = transcript(QStringLiteral("Дело 2.nuv"));
    EXPECT_EQ(openFromSecondProcess(QStringLiteral("./Дело 2.nuv"), 5000, files.path()),
              QStringLiteral("yes"));
    ASSERT_TRUE(commands.count() == 2 || commands.wait(kSignalWaitMs));
    EXPECT_EQ(commands.at(1).at(0).toString(), test::nativePath(relative));

    // A path that is no readable file is handed over all the same: the
    // running instance says why it cannot open it.
    const QString missing = files.filePath(QStringLiteral("missing.nuv"));
    EXPECT_EQ(openFromSecondProcess(missing), QStringLiteral("yes"));
    ASSERT_TRUE(commands.count() == 3 || commands.wait(kSignalWaitMs));
    EXPECT_EQ(commands.at(2).at(0).toString(), test::nativePath(missing));
    const QString folder = files.filePath(QStringLiteral("folder.nuv"));
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(openFromSecondProcess(folder), QStringLiteral("yes"));
    ASSERT_TRUE(commands.count() == 4 || commands.wait(kSignalWaitMs));
    EXPECT_EQ(commands.at(3).at(0).toString(), test::nativePath(folder));

    EXPECT_EQ(openFromSecondProcess(transcript(QStringLiteral("a.txt"))), QStringLiteral("no"));
    EXPECT_EQ(commands.count(), 4);

    pipe.dispose();
    EXPECT_EQ(openFromSecondProcess(path, 300), QStringLiteral("no")) << "no server after dispose";
}

TEST_F(CommandPipeTest, TheServerAnswersZeroToBadRequests)
{
    InstanceCommandPipe pipe(testTimings());
    awaitTask(pipe.start());
    const std::string endpoint = InstanceCommandPipe::pipeName().toStdString();
    EXPECT_EQ(native::exchangePipeRequest(endpoint, R"({"version":"1","action":"shutdown"})", 2s), 0);
    EXPECT_EQ(native::exchangePipeRequest(endpoint, std::string(native::kMaxPipeRequestBytes + 1, ' '), 2s),
              0);
    EXPECT_EQ(native::exchangePipeRequest(endpoint, "\xFF\xFE", 2s), 0);
    EXPECT_EQ(native::exchangePipeRequest(endpoint, R"({"version":1,"action":"shutdown"})", 2s), 1);
    EXPECT_EQ(native::exchangePipeRequest(endpoint, R"({"version":1,"action":"shutdown"})", 200ms),
              std::nullopt)
        << "no new instance after an accepted shutdown";
}

TEST_F(CommandPipeTest, ShutdownStopsTheServerAndDisposeStillEnds)
{
    InstanceCommandPipe pipe(testTimings());
    QSignalSpy commands(&pipe, &InstanceCommandPipe::commands);
    awaitTask(pipe.start());
    EXPECT_TRUE(InstanceCommandPipe::sendShutdown(testTimings()));
    EXPECT_FALSE(InstanceCommandPipe::sendOpenTranscript(transcript(QStringLiteral("a.nuv")), testTimings()));
    pipe.dispose();
    EXPECT_EQ(commands.count(), 0);
}

TEST_F(CommandPipeTest, WithoutAServerTheClientGivesUpAtItsLimit)
{
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(InstanceCommandPipe::sendOpenTranscript(transcript(QStringLiteral("a.nuv")), testTimings()));
    EXPECT_GE(timer.elapsed(), 300);
}

TEST_F(CommandPipeTest, StartFailsWhenTheServerCannotTakeThePipe)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "wine lets a second server create the pipe name despite FILE_FLAG_FIRST_PIPE_INSTANCE";
#endif
    // Another live server holds the name.
    native::PipeServer other(InstanceCommandPipe::pipeName().toStdString(), 100ms);
    std::promise<void> otherReady;
    std::atomic<int> requestsToOther{0};
    std::thread otherThread([&] {
        other.run([&] { otherReady.set_value(); },
                  [&](std::string_view) {
                      ++requestsToOther;
                      return native::PipeReply{};
                  });
    });
    otherReady.get_future().wait();

    CommandPipeTimings timings = testTimings();
    timings.readyWait = 200ms;
    InstanceCommandPipe pipe(timings);
    EXPECT_THROW(awaitTask(pipe.start()), Exception);
    pipe.dispose();
    EXPECT_EQ(requestsToOther, 0) << "dispose must not ask the other server to shut down";
    other.stop();
    otherThread.join();
}

TEST_F(CommandPipeTest, DisposeIsNotHeldUpByAClientThatSendsNothing)
{
    InstanceCommandPipe pipe(testTimings());
    awaitTask(pipe.start());
    // A peer that connects and then stalls: the server drops it after its
    // read limit, and the shutdown request has its own limit.
#ifdef Q_OS_WIN
    const HANDLE stalled = CreateFileW(InstanceCommandPipe::pipeName().toStdWString().c_str(),
                                       GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(stalled, INVALID_HANDLE_VALUE);
#else
    const int stalled = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    InstanceCommandPipe::pipeName().toStdString().copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
#endif

    QElapsedTimer timer;
    timer.start();
    pipe.dispose();
    EXPECT_LT(timer.elapsed(), 5000);
#ifdef Q_OS_WIN
    CloseHandle(stalled);
#else
    close(stalled);
#endif
}

} // namespace
} // namespace nuv
