// Start, use, close, many times: the real program on a private X server
// without a window manager, driven by the pointer and the keyboard and
// closed as a window manager closes it. Every close must end the process
// with exit code 0 within the limit and take its own llama-server along.
// Each use checks that it reached the state it is named for (on the screen's
// pixels or in the program's files), so that a use that no longer does what
// it says fails rather than closing an idle program.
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
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Pairs of places whose colours tell what the window shows. The ground
// between the document and the panel, which the document covers while the
// panel is collapsed, and the document's inside, or the panel's, beside it.
constexpr QPoint kGapOrDocument{955, 620};
constexpr QPoint kBesideGap{1000, 620};
// The rail's left edge, where its focus ring runs, and its inside.
constexpr QPoint kRailRing{1218, 400};
constexpr QPoint kRailInside{1240, 400};
// The collapse button's left edge, where its focus ring runs, and its inside.
constexpr QPoint kCollapseRing{1225, 135};
constexpr QPoint kCollapseInside{1230, 135};
// The place of the top bar's stop button, shown while a report is made, and
// the bar's ground above it.
constexpr QPoint kTopStop{390, 37};
constexpr QPoint kTopGround{390, 10};

constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kEscape = 0xff1b;
constexpr std::uint32_t kShift = 0xffe1;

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

    // Whether two places of the screen show clearly different colours (a
    // ring or a button against a ground; more than the shades of one ground).
    bool differ(QPoint a, QPoint b)
    {
        const std::optional<std::uint32_t> first = x->pixel(a.x(), a.y());
        const std::optional<std::uint32_t> second = x->pixel(b.x(), b.y());
        if (!first || !second)
            return false;
        int distance = 0;
        for (int shift : {0, 8, 16})
            distance += std::abs(int((*first >> shift) & 0xff) - int((*second >> shift) & 0xff));
        return distance > 24;
    }
    bool panelShown() { return differ(kGapOrDocument, kBesideGap); }
    bool railHasKeyboard() { return !panelShown() && differ(kRailRing, kRailInside); }
    bool collapseHasKeyboard() { return panelShown() && differ(kCollapseRing, kCollapseInside); }
    bool reportRuns() { return differ(kTopStop, kTopGround); }
    // The provider menu lies over the place of its item, above the window
    // that holds the chip.
    bool providerMenuShown(QPoint item)
    {
        const std::optional<std::uint32_t> over = x->windowAt(item.x(), item.y());
        return over && over != x->windowAt(kProviderChip.x(), kProviderChip.y());
    }
    // The chip clicked, its menu waited for (a click before it is on the
    // screen goes to the window below), and the item clicked.
    void pickProvider(QPoint item)
    {
        click(kProviderChip);
        expectReached([&] { return providerMenuShown(item); }, "the provider chip opened no menu");
        pause(between(100, 300));
        click(item);
    }

    // The use reached the state it names (seen on the screen or in the
    // program's files), or it says where it stopped.
    void expectReached(const std::function<bool()> &state, const char *what,
                       std::chrono::milliseconds limit = 5s)
    {
        EXPECT_TRUE(HttpTestServer::waitUntil(state, limit)) << "the use stopped short: " << what;
    }

    // The same for a local server start, which the program refuses while
    // another llama-server runs: one of another test running at the same
    // time is no fault of the program's, and the loop only says that the
    // use did not test its case then. Whether the start was seen.
    bool expectLocalStart(const std::function<bool()> &state, const char *what,
                          std::chrono::milliseconds limit = 10s)
    {
        if (HttpTestServer::waitUntil(state, limit))
            return true;
        if (foreignServerSeen) {
            ++refusedUses;
            std::printf("close loop: %s while another llama-server ran; the use did not test its case\n",
                        what);
            return false;
        }
        ADD_FAILURE() << "the use stopped short: " << what;
        return false;
    }

    // Whether a llama-server other than the program's own (its child, or
    // the one it recorded) runs now.
    bool foreignServerRuns() const
    {
        const std::optional<qint64> own = recordedServer();
        const QStringList entries =
            QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            bool number = false;
            const qint64 processId = entry.toLongLong(&number);
            if (!number || processId == own)
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "llama-server")
                continue;
            // The parent's number is the fourth field of stat, after the
            // name in parentheses.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            const QByteArray fields = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
            if (after.size() > 1 && after.at(1).toLongLong() == program.processId())
                continue;
            if (serverRuns(processId))
                return true;
        }
        return false;
    }

    // Whether another llama-server ran at some time of this cycle (looked
    // for every 50 ms while the loop waits).
    bool foreignServerSeen = false;
    int refusedUses = 0;
    QTimer serverWatch;

    QString configuredProvider() const
    {
        const QJsonObject config = QJsonDocument::fromJson(configText().toUtf8()).object();
        return config.value(QLatin1String("llm")).toObject().value(QLatin1String("provider")).toString();
    }

    // A fresh storage folder and home for each cycle, with the configuration
    // the use needs.
    void prepare(Use use)
    {
        for (const char *folder : {"appdata", "home", "runtime"})
            QDir(path(QLatin1String(folder))).removeRecursively();
        QFile::remove(path(QStringLiteral("record.json")));
        foreignServerSeen = false;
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
            // The panel's collapse button by the pointer, which leaves the
            // keyboard where it was (on the window's first control); then
            // Shift+Tab to the rail, the window's last control, Space on
            // it, and Space on the collapse button that the keyboard comes
            // back to.
            click(kCollapsePanel);
            expectReached([this] { return !panelShown(); }, "the click did not collapse the panel");
            pause(between(50, 300));
            x->key(kTab, kShift);
            expectReached([this] { return railHasKeyboard(); },
                          "Shift+Tab did not bring the keyboard to the rail");
            x->key(kSpace);
            expectReached(
                [this] { return collapseHasKeyboard(); },
                "Space on the rail did not show the panel with the keyboard on its collapse button");
            pause(between(50, 300));
            x->key(kSpace);
            expectReached(
                [this] { return railHasKeyboard(); },
                "Space on the collapse button did not collapse the panel with the keyboard on the rail");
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
            expectLocalStart([this] { return recordedServer().has_value(); }, "no local server started");
            pause(between(0, 1500));
            break;
        case Use::report: {
            const bool started = expectLocalStart([this] { return recordedServer() && serverListens(); },
                                                  "the local server did not start and listen");
            pause(600);
            click(kGenerate);
            if (started) {
                expectReached([this] { return reportRuns(); },
                              "the click on the generate button started no report");
            }
            pause(between(0, 2000));
            break;
        }
        case Use::providerSwitch:
            pause(between(0, 600));
            pickProvider(kMenuLocalServer);
            expectProvider(QStringLiteral("local"));
            pause(between(100, 300));
            click(kConnectButton);
            if (between(0, 1) == 1) {
                pause(between(0, 500));
                pickProvider(kMenuExternalProvider);
                expectProvider(QStringLiteral("external"));
                pause(between(0, 500));
                pickProvider(kMenuLocalServer);
                expectProvider(QStringLiteral("local"));
            }
            expectLocalStart([this] { return recordedServer().has_value(); },
                             "the connect button started no local server");
            pause(between(0, 1500));
            break;
        }
    }

    // The back-end the provider menu picked, as the configuration saved it.
    void expectProvider(const QString &provider)
    {
        EXPECT_TRUE(HttpTestServer::waitUntil([&] { return configuredProvider() == provider; }, 5s))
            << "the use stopped short: the provider menu did not pick " << provider.toStdString()
            << "; the configuration holds " << configuredProvider().toStdString();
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
    serverWatch.setInterval(50);
    QObject::connect(&serverWatch, &QTimer::timeout, [this] {
        if (!foreignServerSeen && foreignServerRuns())
            foreignServerSeen = true;
    });
    serverWatch.start();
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
    if (refusedUses > 0)
        std::printf("close loop: %d uses did not test their case for another llama-server\n", refusedUses);
    std::printf("close loop: %zu cycles, longest exit %lld ms, median %lld ms\n", exitMs.size(),
                exitMs.empty() ? 0LL : static_cast<long long>(exitMs.back()),
                exitMs.empty() ? 0LL : static_cast<long long>(exitMs[exitMs.size() / 2]));
}

#endif

} // namespace
} // namespace nuv::test
