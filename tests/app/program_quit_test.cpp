// The program itself, started as the desktop starts it, with the fake
// llama-server as its local server (develop mode, automatic connection on):
// asked from outside to end (a kill, Ctrl+C, a lost terminal; on Windows the
// end of the session), it ends as when its window is closed, and stops the
// server it started when it is set to.

#include "app/program_fixture.h"
#include "llm/server_processes.h"

#include <QElapsedTimer>

#ifdef Q_OS_WIN
#include <windows.h>

#include <wincred.h>

#include <string>
#include <vector>
#else
#include <csignal>

#include <sys/stat.h>
#endif

namespace nuv::test {
namespace {

// Whether a llama-server process other than the program's runs.
bool anotherServerRuns()
{
#ifdef Q_OS_WIN
    return false; // wine's tasklist, which the program asks, lists no process
#else
    return procListsProgram(QStringLiteral("/proc"), QStringLiteral("llama-server"));
#endif
}

#ifdef Q_OS_WIN
// The program keeps its API key in the credential store of the session,
// where the keychain library names the entry by its key alone: the test puts
// back what was there before (also nothing), so neither the store of the
// machine nor another test sees the program's entry.
class KeptCredential {
public:
    explicit KeptCredential(const wchar_t *target)
        : target_(target)
    {
        PCREDENTIALW found = nullptr;
        if (CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            kept_ = *found;
            blob_.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
            user_ = found->UserName != nullptr ? found->UserName : L"";
            CredFree(found);
            had_ = true;
        }
    }

    ~KeptCredential()
    {
        if (!had_) {
            CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0);
            return;
        }
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target_.data();
        credential.CredentialBlobSize = DWORD(blob_.size());
        credential.CredentialBlob = blob_.data();
        credential.Persist = kept_.Persist;
        credential.UserName = user_.data();
        CredWriteW(&credential, 0);
    }

    KeptCredential(const KeptCredential &) = delete;
    KeptCredential &operator=(const KeptCredential &) = delete;

private:
    std::wstring target_;
    bool had_ = false;
    CREDENTIALW kept_{};
    std::vector<BYTE> blob_;
    std::wstring user_;
};
#endif

class ProgramQuitTest : public ProgramFixture {
protected:
#ifdef Q_OS_WIN
    KeptCredential apiKey{L"llm.api_key"};
#endif

    // Configures and starts the program and waits until the server it
    // started listens. The program refuses to start a server while another
    // llama-server runs on the machine, and tests running side by side start
    // the fake one: a refused start is tried again once none runs.
    qint64 startProgramWithItsServer(bool stopOnAppExit)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        bool refused = true;
        while (refused && elapsed.elapsed() < std::chrono::milliseconds(kStartLimit).count()) {
            QFile::remove(path(QStringLiteral("record.json")));
            configure(stopOnAppExit);
            startProgram();
            refused = false;
            HttpTestServer::waitUntil(
                [this, &refused] {
                    if (program.state() != QProcess::Running || (recordedServer() && serverListens()))
                        return true;
#ifndef Q_OS_WIN
                    // (Under wine the program sees no other server; and a
                    // file this test holds open would make its writes of
                    // the configuration fail.)
                    refused = !recordedServer() && autoConnectOff();
#endif
                    return refused;
                },
                kStartLimit);
            if (refused) {
                program.kill();
                program.waitForFinished();
                HttpTestServer::waitUntil([] { return !anotherServerRuns(); }, kStartLimit);
            }
        }
        const bool up = program.state() == QProcess::Running && recordedServer() && serverListens();
        EXPECT_TRUE(up) << "no server listens on " << port << ", the program "
                        << (program.state() == QProcess::Running ? "runs" : "has ended") << "; "
                        << configText().toStdString();
        return up ? *recordedServer() : 0;
    }

    void expectTheProgramEnds()
    {
        ASSERT_TRUE(program.waitForFinished(int(std::chrono::milliseconds(kEndLimit).count())));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }
};

#ifdef Q_OS_WIN

// The session's end reaches the program's windows as WM_ENDSESSION; the
// session ends the process right after the message returns.
TEST_F(ProgramQuitTest, TheEndOfTheSessionStopsTheServer)
{
    const qint64 server = startProgramWithItsServer(true);
    ASSERT_GT(server, 0);
    HWND window = nullptr;
    ASSERT_TRUE(HttpTestServer::waitUntil(
        [&] { return (window = FindWindowW(nullptr, L"NUV_vudozorad")) != nullptr; }, kStartLimit));
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
    EXPECT_EQ(answer, 1u); // the program agrees
    EXPECT_TRUE(serverRuns(server));
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer);
    // Gone by the time the message has been handled.
    EXPECT_FALSE(serverRuns(server));
    expectTheProgramEnds();
}

#else

TEST_F(ProgramQuitTest, ASignalEndsTheProgramAsClosingItsWindowDoes)
{
    struct Case {
        const char *name;
        int signal;
        bool stopOnAppExit;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, true},
        {"SIGINT", SIGINT, true},
        {"SIGHUP", SIGHUP, true},
        {"SIGTERM, stop at exit off", SIGTERM, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port = freePort();
        const qint64 server = startProgramWithItsServer(c.stopOnAppExit);
        ASSERT_GT(server, 0);
        ASSERT_EQ(::kill(pid_t(program.processId()), c.signal), 0);
        expectTheProgramEnds();
        if (c.stopOnAppExit) {
            EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !serverRuns(server); }, kEndLimit));
        } else {
            EXPECT_TRUE(serverRuns(server)); // it outlives the program, as after a close
            killProcess(server);
        }
    }
}

// A transcript that never answers (a FIFO stands for a stalled share) is
// refused, and nothing the program left running keeps it from ending.
TEST_F(ProgramQuitTest, ATranscriptThatNeverAnswersDoesNotKeepTheProgramAlive)
{
    const QString fifo = path(QStringLiteral("stuck.nuv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    program.setArguments({fifo});
    startProgram();
    // The first start writes the default configuration once its quit
    // handling is in place.
    ASSERT_TRUE(HttpTestServer::waitUntil(
        [this] { return !configText().isEmpty() || program.state() != QProcess::Running; }, kStartLimit));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGTERM), 0);
    expectTheProgramEnds();
}

#endif

} // namespace
} // namespace nuv::test
