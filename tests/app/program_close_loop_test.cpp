// Start, use, close, many times: the real program on a private X server
// without a window manager, driven by the pointer and the keyboard and
// closed as a window manager closes it. Every close must end the process
// with exit code 0 within the limit and take its own llama-server along.
//
// CI runs two cycles of each kind; NUV_CLOSE_LOOP_CYCLES sets another
// number (hundreds, by hand). The figures (cycles, longest and median time
// from the close request to the end of the process) are printed at the end;
// a process alive after its close gets its stacks printed (with gdb, where
// there is one).

#include "app/program_fixture.h"
#include "app/x_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QPoint>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace nuv::test {
namespace {

// Places in the window at its first size (1280×800), which it keeps without
// a window manager.
constexpr QPoint kProviderChip{120, 37};
constexpr QPoint kMenuLocalServer{116, 116};
constexpr QPoint kMenuExternalProvider{116, 147};
constexpr QPoint kConnectButton{313, 37};
constexpr QPoint kSettingsButton{1193, 36};
constexpr QPoint kCollapsePanel{1237, 135};
constexpr QPoint kNewProfile{1015, 254};
constexpr QPoint kGenerate{1113, 696};

constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kEscape = 0xff1b;

constexpr int kDefaultCycles = 16;

enum class Use {
    idle,
    panelByKeyboard,
    profileEditor,
    settings,
    localStart,
    report,
    providerSwitch,
    stuckTranscript
};

const char *nameOf(Use use)
{
    switch (use) {
    case Use::idle:
        return "idle";
    case Use::panelByKeyboard:
        return "panel by keyboard";
    case Use::profileEditor:
        return "profile editor";
    case Use::settings:
        return "settings";
    case Use::localStart:
        return "local start";
    case Use::report:
        return "report";
    case Use::providerSwitch:
        return "provider switch";
    case Use::stuckTranscript:
        return "a transcript that never answers";
    }
    return "";
}

// Lets the program and its timers go on for a while, as an operator's pause.
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class ProgramCloseLoopTest : public ProgramFixture {
protected:
    std::unique_ptr<XSession> x = XSession::start();
    std::mt19937 random{20261218};

    void adjustEnvironment(QProcessEnvironment &environment) const override
    {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), x->display());
        environment.insert(QStringLiteral("FAKE_LLAMA_TOKEN_MS"), QStringLiteral("10"));
        environment.insert(QStringLiteral("FAKE_LLAMA_STREAM_PIECES"), QStringLiteral("300"));
    }

    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    void click(QPoint point) { x->click(point.x(), point.y()); }

    // A fresh storage folder and home for each cycle, with the configuration
    // the use needs.
    void prepare(Use use)
    {
        for (const char *folder : {"appdata", "home", "runtime"})
            QDir(path(QLatin1String(folder))).removeRecursively();
        QFile::remove(path(QStringLiteral("record.json")));
        port = freePort();
        const QString profiles = path(QStringLiteral("appdata/NUV_vudozorad/processing_profiles"));
        for (int i = 1; i <= 3; ++i)
            writeFile(profiles + QStringLiteral("/p%1.json").arg(i),
                      QJsonDocument(QJsonObject{{"version", 2},
                                                {"name", QStringLiteral("Профиль %1").arg(i)},
                                                {"topics", QJsonArray{QJsonObject{{"name", "Тема"}}}}})
                          .toJson());
        switch (use) {
        case Use::localStart:
        case Use::report:
            configure(true);
            break;
        case Use::providerSwitch:
            configure(true,
                      {{"provider", "external"},
                       {"auto_connect", true},
                       {"external_server_url", QStringLiteral("http://127.0.0.1:%1/v1").arg(freePort())}});
            break;
        default:
            configure(true, {{"provider", "kvor"}, {"auto_connect", false}});
            break;
        }
        if (use == Use::report) {
            QByteArray talk = R"({"_meta":{"format":"nuv_transcript","version":1}})"
                              "\n";
            for (int i = 0; i < 100; ++i)
                talk += QStringLiteral(R"({"speaker":"%1","text":"Реплика %2."})").arg(i % 2).arg(i).toUtf8()
                        + "\n";
            writeFile(path(QStringLiteral("talk.nuv")), talk);
            program.setArguments({path(QStringLiteral("talk.nuv"))});
        } else if (use == Use::stuckTranscript) {
            // A FIFO nobody writes stands for a share that stopped answering.
            const QString fifo = path(QStringLiteral("stuck.nuv"));
            QFile::remove(fifo);
            ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            program.setArguments({fifo});
        } else {
            program.setArguments({});
        }
    }

    void use(Use use)
    {
        switch (use) {
        case Use::idle:
        case Use::stuckTranscript:
            pause(between(0, 1000));
            break;
        case Use::panelByKeyboard:
            // The panel's collapse button, then the keyboard on it and on
            // the rail that takes its place.
            click(kCollapsePanel);
            pause(between(50, 300));
            x->key(kSpace);
            pause(between(50, 300));
            x->key(kSpace);
            pause(between(0, 300));
            break;
        case Use::profileEditor:
            click(kNewProfile);
            expectDialog(QStringLiteral("Новый профиль обработки"), true);
            pause(between(0, 500));
            x->key(kEscape); // nothing typed: it closes at once
            expectDialog(QStringLiteral("Новый профиль обработки"), false);
            pause(between(0, 300));
            break;
        case Use::settings:
            click(kSettingsButton);
            expectDialog(QStringLiteral("Настройки"), true);
            pause(between(0, 500));
            x->key(kTab);
            x->key(kEscape);
            expectDialog(QStringLiteral("Настройки"), false);
            pause(between(0, 300));
            break;
        case Use::localStart:
            HttpTestServer::waitUntil([this] { return recordedServer().has_value(); }, 10s);
            pause(between(0, 1500));
            break;
        case Use::report:
            HttpTestServer::waitUntil([this] { return recordedServer() && serverListens(); }, 10s);
            pause(600);
            click(kGenerate);
            pause(between(0, 2000));
            break;
        case Use::providerSwitch:
            pause(between(0, 600));
            click(kProviderChip);
            pause(between(100, 300));
            click(kMenuLocalServer);
            pause(between(100, 300));
            click(kConnectButton);
            if (between(0, 1) == 1) {
                pause(between(0, 500));
                click(kProviderChip);
                pause(between(100, 300));
                click(kMenuExternalProvider);
                pause(between(0, 500));
                click(kProviderChip);
                pause(between(100, 300));
                click(kMenuLocalServer);
            }
            pause(between(0, 1500));
            break;
        }
    }

    // The dialog opened, or closed, as the operator asked; a dialog that
    // did not open shows that the places above no longer fit the window. An
    // opened one is waited for until it has the keyboard: without a window
    // manager, keys pressed before go to the window under the pointer.
    void expectDialog(const QString &title, bool shown)
    {
        EXPECT_TRUE(HttpTestServer::waitUntil(
            [&] {
                const std::optional<std::uint32_t> window = x->findWindow(title);
                return shown ? window && x->focusedWindow() == window : !window;
            },
            10s))
            << title.toStdString() << (shown ? " did not open and take the keyboard" : " did not close")
            << "; windows: " << x->mappedTitles().join(QStringLiteral(", ")).toStdString();
    }

    // The threads' stacks of a process, where gdb is at hand.
    static QString stacksOf(qint64 processId)
    {
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (gdb.isEmpty())
            return QStringLiteral("(no gdb for the stacks)");
        QProcess dump;
        dump.start(gdb, {QStringLiteral("-p"), QString::number(processId), QStringLiteral("-batch"),
                         QStringLiteral("-ex"), QStringLiteral("thread apply all bt 30")});
        dump.waitForFinished(60000);
        return QString::fromLocal8Bit(dump.readAllStandardOutput());
    }
};

#ifndef Q_OS_WIN

TEST_F(ProgramCloseLoopTest, EveryCloseEndsTheProgram)
{
    ASSERT_TRUE(x) << "Xvfb could not be started";
    const int cycles = qEnvironmentVariableIsSet("NUV_CLOSE_LOOP_CYCLES")
                           ? qEnvironmentVariableIntValue("NUV_CLOSE_LOOP_CYCLES")
                           : kDefaultCycles;
    const Use uses[] = {Use::idle,       Use::panelByKeyboard, Use::profileEditor,  Use::settings,
                        Use::localStart, Use::report,          Use::providerSwitch, Use::stuckTranscript};
    std::vector<qint64> exitMs;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const Use kind = uses[cycle % std::size(uses)];
        SCOPED_TRACE(
            QStringLiteral("cycle %1, %2").arg(cycle).arg(QLatin1String(nameOf(kind))).toStdString());
        prepare(kind);
        startProgram();
        std::optional<std::uint32_t> window;
        ASSERT_TRUE(HttpTestServer::waitUntil(
            [&] { return (window = x->findWindow(QStringLiteral("NUV_vudozorad"))).has_value(); },
            kStartLimit));
        pause(300);
        use(kind);
        ASSERT_EQ(program.state(), QProcess::Running) << "the program ended before its close";
        const std::optional<qint64> server = recordedServer();

        window = x->findWindow(QStringLiteral("NUV_vudozorad"));
        ASSERT_TRUE(window) << "windows: " << x->mappedTitles().join(QStringLiteral(", ")).toStdString();
        QElapsedTimer sinceClose;
        sinceClose.start();
        x->askToClose(*window);
        if (!program.waitForFinished(int(std::chrono::milliseconds(kEndLimit).count()))) {
            ADD_FAILURE() << "alive " << sinceClose.elapsed() << " ms after its close; windows: "
                          << x->mappedTitles().join(QStringLiteral(", ")).toStdString() << "\n"
                          << stacksOf(program.processId()).toStdString();
            return;
        }
        exitMs.push_back(sinceClose.elapsed());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        if (server) {
            EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !serverRuns(*server); }, kEndLimit))
                << "its llama-server " << *server << " outlived it";
        }
    }
    std::sort(exitMs.begin(), exitMs.end());
    std::printf("close loop: %zu cycles, longest exit %lld ms, median %lld ms\n", exitMs.size(),
                exitMs.empty() ? 0LL : static_cast<long long>(exitMs.back()),
                exitMs.empty() ? 0LL : static_cast<long long>(exitMs[exitMs.size() / 2]));
}

#endif

} // namespace
} // namespace nuv::test
