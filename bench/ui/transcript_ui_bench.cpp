// The workspace with a large transcript, each figure printed against its goal:
//   startup  the program itself started with a transcript of 100,000
//            utterances (36 MB) on its command line, on the X display of the
//            environment: the time to its window shown and answering, and the
//            round trips of _NET_WM_PING sent every 2 ms, as a window manager
//            sends them (the main thread answers them, so a round trip is
//            how long the event loop was held); then the program's peak
//            memory beyond that of a start without a transcript, against the
//            file's size;
//   window   the same file on the command line of the real main window in
//            this process: the time to the file shown and the longest stall
//            of the event loop meanwhile; the search typed key by key: the
//            time each key holds the main thread, the longest stall while
//            the hits arrive; stepping to the next hit: the time to the
//            step's first frame and the longest frame of its scroll.
// Run by hand under X (Xvfb will do), with the program built beside:
//   xvfb-run -a env QT_QPA_PLATFORM=xcb bench/ui/transcript_ui_bench [startup|window|all]

#include "support/bench_workspace.h"
#include "support/proc_status.h"
#include "support/stall_meter.h"
#include "support/window_ping.h"
#include "ui/app_theme.h"
#include "ui/document_area.h"
#include "ui/transcript_preview.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's event names would hide QEvent's.
#undef KeyPress
#undef KeyRelease

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace nuv;

constexpr int kUtterances = 100000;
constexpr double kShownGoalMs = 1000;
constexpr double kStallGoalMs = 50;
constexpr double kKeyGoalMs = 50;
constexpr double kStepGoalMs = 16;
constexpr double kMemoryGoal = 2.0;
// How long the program is watched after its start.
constexpr auto kWatch = std::chrono::milliseconds(6000);
// How long a ping still under way at the end is waited for.
constexpr auto kLastAnswerLimit = std::chrono::milliseconds(30000);

const char *verdict(double value, double goal)
{
    return value <= goal ? "met" : "MISSED";
}

// The transcript of the benchmark: 100,000 utterances of two speakers, every
// 50th with the word the search looks for.
QString writeTranscript(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("big.nuv"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(R"({"_meta":{"format":"nuv_transcript","version":1}})"
               "\n");
    const QByteArray filler =
        QStringLiteral(
            "Расскажите подробнее о вашей работе водителем в компании такси, о графике смен, о том, "
            "как вы получали заказы у диспетчера, о семье и планах и почему ушли оттуда в прошлом году, "
            "номер ")
            .toUtf8();
    for (int i = 0; i < kUtterances; ++i) {
        file.write("{\"speaker\":\"" + QByteArray::number(1 + i % 2) + "\",\"text\":\"" + filler
                   + QByteArray::number(i) + (i % 50 == 0 ? " спасибо" : "") + "\"}\n");
    }
    return path;
}

double fileMb(const QString &path)
{
    return double(QFileInfo(path).size()) / 1e6;
}

// ---------------------------------------------------------------------------
// The program, watched from outside

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The mapped top-level window of that title, or 0.
Window findWindow(Display *display, Window window, const char *title)
{
    XTextProperty name{};
    if (XGetWMName(display, window, &name) && name.value) {
        const bool same = std::strcmp(reinterpret_cast<const char *>(name.value), title) == 0;
        XFree(name.value);
        XWindowAttributes attributes{};
        if (same && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            return window;
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i)
            found = findWindow(display, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

struct ProgramRun {
    double shownMs = -1;      // window mapped, since the start
    bench::PingFigures pings; // times since the start
    long peakKb = -1;
};

// Starts the program with its own home and runtime folders, pings its window
// until kWatch after the start and closes it.
ProgramRun runProgram(const QStringList &arguments)
{
    ProgramRun run;
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("APPDATA"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.setStandardOutputFile(QProcess::nullDevice());

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("startup: no X display\n");
        return run;
    }
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);

    const Clock::time_point start = Clock::now();
    program.start(QStringLiteral(NUV_APP_PATH), arguments);
    if (!program.waitForStarted(10000)) {
        std::printf("startup: the program did not start\n");
        XCloseDisplay(display);
        return run;
    }
    Window window = 0;
    while (!window && msSince(start) < 20000) {
        window = findWindow(display, root, "NUV_vudozorad");
        if (!window)
            usleep(2000);
    }
    if (!window) {
        std::printf("startup: no window\n");
        program.kill();
        program.waitForFinished();
        XCloseDisplay(display);
        return run;
    }
    run.shownMs = msSince(start);

    bench::WindowPingMeter meter(window, start);
    std::this_thread::sleep_until(start + kWatch);
    run.pings = meter.stop(kLastAnswerLimit);
    run.peakKb = bench::statusKb("VmHWM", program.processId());

    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = protocols;
    close.xclient.format = 32;
    close.xclient.data.l[0] = long(deleteWindow);
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
    if (!program.waitForFinished(8000)) {
        program.kill();
        program.waitForFinished();
    }
    XCloseDisplay(display);
    return run;
}

void benchStartup(const QString &transcript)
{
    const ProgramRun idle = runProgram({});
    const ProgramRun loaded = runProgram({transcript});
    const bench::PingFigures &pings = loaded.pings;
    if (!pings.measured)
        return;
    std::vector<bench::PingRound> longest = pings.rounds;
    std::sort(longest.begin(), longest.end(), [](const bench::PingRound &a, const bench::PingRound &b) {
        return a.roundTripMs > b.roundTripMs;
    });
    std::printf("startup with %d utterances (%.1f MB) on the command line:\n", kUtterances,
                fileMb(transcript));
    std::printf("    window shown %.0f ms after the start, answering at %.0f ms (goal %.0f): %s\n",
                loaded.shownMs, pings.firstAnswerMs, kShownGoalMs,
                verdict(pings.firstAnswerMs, kShownGoalMs));
    std::printf(
        "    %d pings in %d s: longest round trip %.1f ms (goal %.0f): %s; p99 %.1f ms, median %.2f ms, "
        "%d over %.0f ms\n",
        pings.pings, int(kWatch.count() / 1000), pings.maxMs, kStallGoalMs,
        verdict(pings.maxMs, kStallGoalMs), pings.p99Ms, pings.p50Ms, pings.over50, kStallGoalMs);
    std::printf("    the longest: ");
    for (size_t i = 0; i < std::min<size_t>(5, longest.size()); ++i)
        std::printf("%.1f ms at %.0f ms%s", longest[i].roundTripMs, longest[i].sentMs, i < 4 ? ", " : "\n");
    if (idle.peakKb > 0 && loaded.peakKb > 0) {
        const double extra = double(loaded.peakKb - idle.peakKb) * 1024.0;
        const double ratio = extra / double(QFileInfo(transcript).size());
        std::printf("    peak memory %.1f MB, %.1f MB beyond a start without a transcript = %.2fx the file "
                    "(goal %.1fx): %s\n",
                    double(loaded.peakKb) / 1024.0, extra / 1048576.0, ratio, kMemoryGoal,
                    verdict(ratio, kMemoryGoal));
    }
}

// ---------------------------------------------------------------------------
// The real main window in this process

using bench::runEvents;
using bench::StallMeter;
using bench::waitUntil;

void benchWindow(const QString &transcript)
{
    bench::Workspace workspace;
    (void)workspace.show();
    PostprocessingScreenState &state = *workspace.state;
    DocumentArea *area = workspace.window->documentArea();
    TranscriptListView *list = area->preview()->list();

    // The start-up with the transcript, as the program runs it.
    auto meter = std::make_unique<StallMeter>();
    QElapsedTimer shown;
    shown.start();
    state.initState(transcript);
    double arrivedMs = -1;
    double initializedMs = -1;
    const bool read = waitUntil([&] {
        if (arrivedMs < 0 && !state.sourceFiles().isEmpty())
            arrivedMs = meter->nowMs();
        if (initializedMs < 0 && state.initialized())
            initializedMs = meter->nowMs();
        return arrivedMs >= 0 && initializedMs >= 0;
    });
    list->viewport()->repaint();
    const double shownMs = double(shown.nsecsElapsed()) / 1e6;
    runEvents(200);
    std::printf("window with %d utterances (%.1f MB) on the command line:\n", kUtterances,
                fileMb(transcript));
    std::printf(
        "    %s and shown after %.0f ms (goal %.0f): %s; longest event-loop stall %.1f ms (goal %.0f): %s, "
        "at %.0f ms (the start-up sequence ended at %.0f ms, the file arrived at %.0f ms)\n",
        read ? "read" : "NOT read", shownMs, kShownGoalMs, verdict(shownMs, kShownGoalMs), meter->longestMs(),
        kStallGoalMs, verdict(meter->longestMs(), kStallGoalMs), meter->longestAtMs(), initializedMs,
        arrivedMs);

    // The search typed key by key, a key every 120 ms.
    QLineEdit *field = area->searchBox()->field();
    field->setFocus();
    const QString word = QStringLiteral("спасибо");
    double longestKey = 0;
    QStringList keys;
    meter->restart();
    QElapsedTimer sinceLastKey;
    for (const QChar c : word) {
        QElapsedTimer key;
        key.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
        // The state update and the frame that shows the key.
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        const double keyMs = double(key.nsecsElapsed()) / 1e6;
        longestKey = std::max(longestKey, keyMs);
        keys << QString::number(keyMs, 'f', 1);
        sinceLastKey.start();
        runEvents(120);
    }
    const QString finalCounter = QStringLiteral("1/%1").arg(kUtterances / 50);
    const bool found = waitUntil([&] { return area->searchBox()->counterText() == finalCounter; });
    const double hitsMs = double(sinceLastKey.nsecsElapsed()) / 1e6;
    runEvents(300);
    std::printf("    search typed key by key: %s ms a key, the longest %.1f ms (goal %.0f): %s; "
                "longest stall while typing and the hits arrive %.1f ms (goal %.0f): %s; "
                "%s %s %.0f ms after the last key\n",
                qPrintable(keys.join(QStringLiteral(", "))), longestKey, kKeyGoalMs,
                verdict(longestKey, kKeyGoalMs), meter->longestMs(), kStallGoalMs,
                verdict(meter->longestMs(), kStallGoalMs), qPrintable(area->searchBox()->counterText()),
                found ? "shown" : "NOT shown", hitsMs);

    // Stepping to the next hit, ten times.
    std::vector<double> steps;
    double longestFrame = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer step;
        step.start();
        QTest::mouseClick(area->searchBox()->nextButton(), Qt::LeftButton);
        // The step, the start of its scroll and the frame that shows them.
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        steps.push_back(double(step.nsecsElapsed()) / 1e6);
        meter->restart();
        waitUntil([&] { return !list->revealAnimating(); }, 2000);
        runEvents(20);
        longestFrame = std::max(longestFrame, meter->longestMs());
    }
    std::sort(steps.begin(), steps.end());
    std::printf(
        "    next hit: first frame after %.1f ms (median %.1f; goal %.0f): %s; the longest frame of its "
        "scroll %.1f ms (goal %.0f): %s; memory %.1f MB RSS\n",
        steps.back(), steps[steps.size() / 2], kStepGoalMs, verdict(steps.back(), kStepGoalMs), longestFrame,
        kStepGoalMs, verdict(longestFrame, kStepGoalMs), double(nuv::bench::statusKb("VmRSS")) / 1024.0);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    applyAppTheme(application);
    const QString which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    QTemporaryDir files;
    const QString transcript = writeTranscript(files.path());
    if (which == u"startup" || which == u"all")
        benchStartup(transcript);
    if (which == u"window" || which == u"all")
        benchWindow(transcript);
    return 0;
}
