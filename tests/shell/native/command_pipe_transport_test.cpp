#include "native_test_support.h"
#include "peer_process.h"
#include "shell/native/command_pipe_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nuv::test {
namespace {

using namespace std::chrono_literals;
using native::exchangePipeRequest;
using native::kMaxPipeRequestBytes;
using native::PipeReply;
using native::PipeServer;

// Limits for a server that is expected to answer (generous: wine is slow to
// schedule) and for exchanges that are expected to fail.
constexpr auto kAnswerLimit = 5000ms;
constexpr auto kFailureLimit = 300ms;
constexpr auto kServerReadLimit = 200ms;

PipeReply answerOk(std::string_view request)
{
    return {static_cast<std::uint8_t>(request.substr(0, 2) == "ok" ? 1 : 0), request == "shutdown"};
}

// A server on a thread of this process.
class ServerThread {
public:
    explicit ServerThread(const std::string &endpoint, native::PipeRequestHandler handle = answerOk)
        : server_(endpoint, kServerReadLimit)
    {
        std::promise<bool> ready;
        auto readyFuture = ready.get_future();
        thread_ = std::thread([this, handle, ready = std::move(ready)]() mutable {
            bool announced = false;
            server_.run(
                [&] {
                    announced = true;
                    ready.set_value(true);
                },
                handle);
            ended_ = true;
            if (!announced)
                ready.set_value(false);
        });
        started_ = readyFuture.wait_for(kAnswerLimit) == std::future_status::ready && readyFuture.get();
    }
    ~ServerThread() { stopAndJoin(); }
    bool started() const { return started_; }
    bool ended() const { return ended_; }
    void stopAndJoin()
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

private:
    PipeServer server_;
    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> ended_{false};
};

// The client end of a connection that never sends anything, and a server end
// that never reads or answers.
#ifdef _WIN32
class SilentClient {
public:
    explicit SilentClient(const std::string &endpoint)
    {
        const std::wstring name(endpoint.begin(), endpoint.end());
        WaitNamedPipeW(name.c_str(), 2000);
        handle_ =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~SilentClient() { CloseHandle(handle_); }
    bool connected() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

class SilentServer {
public:
    explicit SilentServer(const std::string &endpoint)
    {
        const std::wstring name(endpoint.begin(), endpoint.end());
        handle_ =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                             kMaxPipeRequestBytes, kMaxPipeRequestBytes, 0, nullptr);
    }
    ~SilentServer() { CloseHandle(handle_); }
    bool listening() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#else
sockaddr_un addressOf(const std::string &endpoint)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    endpoint.copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
}

class SilentClient {
public:
    explicit SilentClient(const std::string &endpoint)
        : fd_(socket(AF_UNIX, SOCK_SEQPACKET, 0))
    {
        const sockaddr_un address = addressOf(endpoint);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~SilentClient() { close(fd_); }
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

class SilentServer {
public:
    explicit SilentServer(const std::string &endpoint)
        : fd_(socket(AF_UNIX, SOCK_SEQPACKET, 0))
    {
        const sockaddr_un address = addressOf(endpoint);
        listening_ = bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0
                     && listen(fd_, 4) == 0;
    }
    ~SilentServer() { close(fd_); }
    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};
#endif

class CommandPipeTransportTest : public NativeShellTest {
protected:
    std::string name = uniqueName("NUV.Test.Commands");
    std::string endpoint() const { return native::pipeEndpoint(name).value_or(""); }
};

TEST_F(CommandPipeTransportTest, RoundTripBetweenTwoProcesses)
{
    PeerProcess server(peerProgramPath(), {"serve", name, "2000"});
    ASSERT_EQ(server.readLine(), "ready");

    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok: open", kAnswerLimit), 1);
    EXPECT_EQ(exchangePipeRequest(endpoint(), "something else", kAnswerLimit), 0);
    EXPECT_EQ(
        exchangePipeRequest(endpoint(), "ok" + std::string(kMaxPipeRequestBytes - 2, '.'), kAnswerLimit), 1)
        << "the largest request";
    EXPECT_EQ(
        exchangePipeRequest(endpoint(), "ok" + std::string(kMaxPipeRequestBytes - 1, '.'), kAnswerLimit), 0)
        << "one byte too many";
    EXPECT_EQ(exchangePipeRequest(endpoint(), "", kAnswerLimit), 0);
    EXPECT_EQ(runPeer({"send", name, "ok from a third process", "5000"}), "1");

    EXPECT_EQ(exchangePipeRequest(endpoint(), "shutdown", kAnswerLimit), 1);
    EXPECT_EQ(server.readLine(), "ended");
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kFailureLimit), std::nullopt)
        << "no instance after shutdown";
}

TEST_F(CommandPipeTransportTest, NoServerGivesNothingAtTheLimit)
{
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kFailureLimit), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kFailureLimit) << "keeps trying until the limit";
}

TEST_F(CommandPipeTransportTest, OnlyOneServerHoldsTheName)
{
#ifdef _WIN32
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
#endif
    ServerThread first(endpoint());
    ASSERT_TRUE(first.started());
    ServerThread second(endpoint());
    EXPECT_FALSE(second.started());
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kAnswerLimit), 1);
}

TEST_F(CommandPipeTransportTest, StopEndsTheServerAndFreesTheName)
{
    {
        ServerThread first(endpoint());
        ASSERT_TRUE(first.started());
        EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kAnswerLimit), 1);
        first.stopAndJoin();
        EXPECT_TRUE(first.ended());
    }
    ServerThread next(endpoint());
    EXPECT_TRUE(next.started());
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kAnswerLimit), 1);
}

TEST_F(CommandPipeTransportTest, ServerDropsAClientThatSendsNothing)
{
    ServerThread server(endpoint());
    ASSERT_TRUE(server.started());
    SilentClient stuck(endpoint());
    ASSERT_TRUE(stuck.connected());
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kAnswerLimit), 1);
}

TEST_F(CommandPipeTransportTest, ClientLimitCoversAServerThatNeverAnswers)
{
    SilentServer silent(endpoint());
    ASSERT_TRUE(silent.listening());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kFailureLimit), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerLimit)
        << "the limit covers the whole exchange";
}

// A long user name makes a long pipe name; on POSIX more than a socket path
// holds. Both processes still find each other, and two long names that
// differ only at their end stay apart.
TEST_F(CommandPipeTransportTest, LongNamesStillMeet)
{
    const std::string common = name + "." + std::string(150, 'u');
    const std::string longName = common + "1";
    const std::string otherName = common + "2";
    const std::string endpoint = native::pipeEndpoint(longName).value_or("");
    ASSERT_FALSE(endpoint.empty());
    EXPECT_EQ(native::pipeEndpoint(longName), endpoint) << "the same endpoint every time";
    EXPECT_NE(native::pipeEndpoint(otherName), endpoint);
#ifndef _WIN32
    EXPECT_LT(endpoint.size(), sizeof(sockaddr_un::sun_path));
#endif

    PeerProcess server(peerProgramPath(), {"serve", longName, "2000"});
    ASSERT_EQ(server.readLine(), "ready");
    EXPECT_EQ(exchangePipeRequest(endpoint, "ok", kAnswerLimit), 1);
    EXPECT_EQ(exchangePipeRequest(native::pipeEndpoint(otherName).value_or(""), "ok", kFailureLimit),
              std::nullopt);
    EXPECT_EQ(runPeer({"send", longName, "shutdown", "5000"}), "1");
    EXPECT_EQ(server.wait(), 0);
}

#ifndef _WIN32

TEST_F(CommandPipeTransportTest, EndpointIsASocketInAPrivateFolder)
{
    const std::string path = endpoint();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.rfind('/') + 1), name);
    struct stat folder {};
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());
}

TEST_F(CommandPipeTransportTest, ASocketLeftBehindByAnEndedServerIsReplaced)
{
    {
        SilentServer crashed(endpoint());
        ASSERT_TRUE(crashed.listening());
    }
    ServerThread server(endpoint());
    ASSERT_TRUE(server.started());
    EXPECT_EQ(exchangePipeRequest(endpoint(), "ok", kAnswerLimit), 1);
}

// Root can act as another user; both ends must then refuse each other even
// where the folder rights would let the other user in.
class OtherUserTest : public CommandPipeTransportTest {
protected:
    static constexpr uid_t kOtherUser = 65534;

    void SetUp() override
    {
        CommandPipeTransportTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        char pattern[] = "/tmp/nuv-shell-open-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        openFolder = pattern;
        chmod(openFolder.c_str(), 0777);
        openEndpoint = openFolder + "/commands";
    }
    void TearDown() override
    {
        if (!openFolder.empty()) {
            unlink(openEndpoint.c_str());
            rmdir(openFolder.c_str());
        }
        CommandPipeTransportTest::TearDown();
    }

    // Runs `body` in a child process that has become the other user; its
    // exit code.
    template <typename Body> int asOtherUser(int goSignal, Body body)
    {
        const pid_t child = fork();
        if (child == 0) {
            char go = 0;
            if (goSignal >= 0 && read(goSignal, &go, 1) != 1)
                _exit(3);
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(4);
            _exit(body());
        }
        return child;
    }

    int waitFor(pid_t child)
    {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string openFolder;
    std::string openEndpoint;
};

TEST_F(OtherUserTest, ServerRefusesAClientOfAnotherUser)
{
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Forked before any thread exists; the child waits until the server runs.
    // A bare client: the point is the server's own check.
    const pid_t child = asOtherUser(go[0], [this] {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const sockaddr_un address = addressOf(openEndpoint);
        const timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
            return 5;
        std::uint8_t answer = 0;
        send(fd, "ok", 2, MSG_NOSIGNAL);
        return recv(fd, &answer, 1, 0) == 1 ? 10 + answer : 0;
    });
    std::atomic<int> handled{0};
    ServerThread server(openEndpoint, [&handled](std::string_view request) {
        ++handled;
        return answerOk(request);
    });
    ASSERT_TRUE(server.started());
    chmod(openEndpoint.c_str(), 0777);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(waitFor(child), 0) << "the other user got an answer";
    EXPECT_EQ(handled, 0);
    close(go[0]);
    close(go[1]);
}

TEST_F(OtherUserTest, ClientRefusesAServerOfAnotherUser)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = asOtherUser(-1, [this, &ready] {
        PipeServer server(openEndpoint, kServerReadLimit);
        server.run([&ready] { [[maybe_unused]] const auto ignored = write(ready[1], "r", 1); },
                   [](std::string_view) {
                       return PipeReply{1, true};
                   });
        return 0;
    });
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1);
    EXPECT_EQ(exchangePipeRequest(openEndpoint, "ok", kFailureLimit), std::nullopt);
    kill(child, SIGKILL);
    waitFor(child);
    close(ready[0]);
    close(ready[1]);
}

#endif

} // namespace
} // namespace nuv::test
