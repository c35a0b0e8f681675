// Speed of the workspace on screen, measured on the real main window over a
// real workspace state:
//   start    from process start to the main window shown, and the memory of
//            the idle window (run under Xvfb with QT_QPA_PLATFORM=xcb for the
//            figure that counts);
//   stream   a 100,000-character Markdown report with tables arriving from the
//            scripted OpenAI-compatible server in 2,000 pieces at 200 pieces
//            a second: the longest stall of the event loop, the total
//            rendering time against one rendering of the finished report
//            (laid out at the view's width, as the stream's renderings are),
//            how often the growing text is shown anew; then the presentation
//            switched on the finished report;
//   preview  100,000 utterances: time from the file read to the list shown,
//            and the time of a jump to a search hit.
//   bad      the streamed view with a report of one line of a megabyte and
//            with one table of a megabyte, and the presentation switched on
//            each; a transcript with speaker names of 100,000 characters and
//            of a megabyte (each also alone: line, table, speakers).
//   goals    the report view's goals, one line each against its goal, on the
//            main window with the pieces coming from the scripted server on
//            127.0.0.1 at 2,000 pieces in 2 s: the main thread's longest
//            answer to the window manager's ping (_NET_WM_PING, see
//            support/window_ping.h) while three reports stream, while a line
//            of a megabyte, one event line of 10 MB (the whole report in one
//            piece) and a table of a megabyte stream; how soon after the last
//            piece the view shows the report's end; the presentation
//            switched on the megabyte table right after its stream, while
//            its text is still being drawn, and back, then once both
//            presentations are complete: how soon the view shows the end
//            of the other presentation (settles) and when all of it is
//            drawn; whether the view ended at the end of each report. For
//            the line of 10 MB the ping lasts until the program is idle
//            (both presentations drawn, the main thread quiet), with the
//            main thread's processor time after the last piece, and the
//            text presentation switched to once idle and right after the
//            report's end is shown (also alone: huge).
// Run by hand: bench/ui/ui_bench [start|stream|preview|bad|line|table|speakers|goals|huge|all]
// The ping figures need the xcb platform: xvfb-run -a env QT_QPA_PLATFORM=xcb ...
// Looking closer: NUV_BENCH_SLOW_EVENTS=<ms> prints every event that took
// longer, with its receiver; NUV_BENCH_PAINTS=1 prints, after each goal line,
// which widgets were painted how often and over how many pixels.

#include "fakes/http_test_server.h"
#include "model/app_config.h"
#include "report_server.h"
#include "shell/instance_command_pipe.h"
#include "support/bench_workspace.h"
#include "support/proc_status.h"
#include "support/stall_meter.h"
#include "support/window_ping.h"
#include "ui/app_theme.h"
#include "ui/desktop_ports.h"
#include "ui/document_area.h"
#include "ui/main_window.h"
#include "ui/markdown_view.h"
#include "ui/result_view.h"
#include "ui/transcript_preview.h"
#include "ui/workspace_frame.h"
#include "workspace/postprocessing_screen_state.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <unistd.h>

namespace {

using namespace nuv;
using Clock = std::chrono::steady_clock;

double processAgeMs()
{
    // Field 22 of /proc/self/stat: start time in clock ticks since boot.
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double startTicks = fields.value(19).toDouble();
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return nowMs - startTicks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

using bench::runEvents;
using bench::StallMeter;
using bench::waitUntil;
using bench::Workspace;

void benchStart()
{
    const double before = processAgeMs();
    Workspace workspace;
    if (!workspace.show())
        std::printf("start: window not exposed\n");
    QApplication::processEvents();
    const double shown = processAgeMs();
    workspace.state->initState(std::nullopt);
    waitUntil([&] { return workspace.state->initialized(); });
    QTest::qWait(1000);
    std::printf("start: process start to window shown %.0f ms (this program was %.0f ms old at main); "
                "idle window memory %.1f MB RSS (goals 400 ms, 120 MB)\n",
                shown, before, nuv::bench::statusKb("VmRSS") / 1024.0);
}

QString streamedReport()
{
    QString report = QStringLiteral("# Отчёт по интервью\n\n");
    int section = 0;
    while (report.size() < 100000) {
        ++section;
        report += QStringLiteral("## Раздел %1\n\nСобеседник подробно рассказал о своём опыте, "
                                 "**ключевые** моменты приведены в таблице ниже.\n\n")
                      .arg(section);
        report += QStringLiteral("| Тема | Оценка | Комментарий |\n|---|---|---|\n");
        for (int row = 0; row < 8; ++row)
            report +=
                QStringLiteral("| Тема %1.%2 | %3 | Развёрнутый комментарий к теме, несколько слов<br>и "
                               "вторая строка |\n")
                    .arg(section)
                    .arg(row)
                    .arg(row % 5 + 1);
        report += QStringLiteral("\n- Пункт первый\n- Пункт второй\n\n");
    }
    return report.left(100000);
}

// A megabyte (or `size` characters) in one line: no blank line anywhere to
// cut at.
QString oneLineReport(qsizetype size = 1000000)
{
    QString line;
    line.reserve(size + 200);
    int word = 0;
    while (line.size() < size)
        line += QStringLiteral(
                    "Собеседник %1 сказал **важное** слово и <b>тег</b> [ссылку](http://127.0.0.1:1/). ")
                    .arg(++word);
    return line.left(size);
}

// The report as the model writes it, one two-column table, but of a
// megabyte, followed by its remarks.
QString hugeTableReport()
{
    QString report = QStringLiteral("| Тема | Содержание |\n|---|---|\n");
    int row = 0;
    while (report.size() < 1000000)
        report += QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1 подробно: опыт, сроки, "
                                 "<script>alert(1)</script> и ![схема](http://127.0.0.1:1/a.png) ещё "
                                 "несколько слов для длины строки таблицы. |\n")
                      .arg(++row);
    report += QStringLiteral("\n## Замечания\n\nУточнить даты.\n");
    return report;
}

struct StreamFigures {
    double streamMs = 0;
    double stallMs = 0;
    double longestGapMs = 0; // between two frames that showed new text
    double updatesPerSecond = 0;
    int renders = 0;
    double renderMs = 0;
    int tailRenders = 0;
    double tailMs = 0;
    double oneMs = 0;
    double oneWithoutLayoutMs = 0;
    bench::PingFigures ping; // while the pieces came and the view caught up
    bool endsAtEnd = false;  // the view stood at the end of the report afterwards
    int scrollValue = 0;
    int scrollMaximum = 0;
    // From the last piece until the view showed the report's end (standing
    // at it), and until everything was rendered (-1: not waited for).
    double endShownMs = -1;
    double completeMs = -1;
    // With Until::idle: from the last piece until the program was idle, and
    // the main thread's processor time meanwhile.
    double idleMs = -1;
    double busyMs = -1;
    bool idleReached = false;
};

// One rendering of the finished text: a fresh view of the report's width,
// shown, laid out to its full height.
double oneRenderingMs(const QString &markdown, int width, bool layout)
{
    QWidget window;
    window.resize(width, 600);
    auto *view = new MarkdownView(MarkdownView::Look::report, &window);
    view->setGeometry(0, 0, width, 600);
    if (layout) {
        window.show();
        (void)QTest::qWaitForWindowExposed(&window, 5000);
    }
    QElapsedTimer once;
    once.start();
    view->showMarkdown(markdown);
    view->body()->document()->documentLayout()->documentSize();
    return once.nsecsElapsed() / 1e6;
}

// Whether the report view shows the end of the answer, standing at it.
bool viewAtEnd(ResultView *view)
{
    const QScrollBar *bar = view->scrollArea()->verticalScrollBar();
    return view->endShown() && bar->value() == bar->maximum();
}

// The processor time of the calling thread so far.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Runs the event loop until the condition holds, looked at every
// `intervalMs`, or the limit has passed; whether it holds. Unlike waitUntil
// it sleeps while there is nothing to do, so the main thread's processor
// time is the program's own.
bool waitQuietly(const std::function<bool()> &condition, int intervalMs = 10, int limitMs = 300000)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition() || clock.elapsed() >= limitMs)
            loop.quit();
    });
    check.start(intervalMs);
    loop.exec();
    return condition();
}

// Waits, sleeping, until the report view shows the report's end, standing
// at it. The view is asked only after a frame or a move of the scroll bar:
// asking costs work of its own.
void waitForEndShown(ResultView *view)
{
    bool changed = true;
    QScrollBar *bar = view->scrollArea()->verticalScrollBar();
    const auto mark = [&] { changed = true; };
    const QMetaObject::Connection connections[] = {
        QObject::connect(view, &ResultView::frameRendered, mark),
        QObject::connect(bar, &QScrollBar::valueChanged, mark),
        QObject::connect(bar, &QScrollBar::rangeChanged, mark),
    };
    waitQuietly([&] { return std::exchange(changed, false) && viewAtEnd(view); });
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);
}

// When the program became idle, counted on `clock`, and the main thread's
// processor time by then: from then on the main thread was quiet (busy at
// most a tenth of the time) for kQuietMs, and the report view had nothing
// left to draw in either presentation. The view is asked only once the
// thread has been quiet, since asking costs work of its own.
struct Idle {
    double atMs = -1;
    double cpuMs = -1;
    bool reached = false; // else the limit passed first: the time and processor time then
};

// The longest wait for the program to become idle.
constexpr int kIdleLimitMs = 600000;

Idle waitIdle(ResultView *view, const QElapsedTimer &clock, int limitMs = kIdleLimitMs)
{
    constexpr double kQuietMs = 500;
    constexpr int kSampleMs = 50;
    struct Sample {
        double atMs;
        double cpuMs;
    };
    std::deque<Sample> samples;
    Idle idle;
    waitQuietly(
        [&] {
            const Sample now{clock.nsecsElapsed() / 1e6, threadCpuMs()};
            samples.push_back(now);
            // The samples of the last kQuietMs and the one before them.
            while (samples.size() > 2 && now.atMs - samples[1].atMs >= kQuietMs)
                samples.pop_front();
            const Sample &first = samples.front();
            if (now.atMs - first.atMs < kQuietMs || now.cpuMs - first.cpuMs > (now.atMs - first.atMs) / 10)
                return false;
            if (view->renderPending() || view->backgroundPending()) {
                samples.clear();
                return false;
            }
            idle = {first.atMs, first.cpuMs, true};
            return true;
        },
        kSampleMs, limitMs);
    if (!idle.reached)
        idle = {clock.nsecsElapsed() / 1e6, threadCpuMs(), false};
    return idle;
}

enum class Until {
    endShown, // the view shows the report's end, the text above may still be drawn
    complete, // the shown presentation is drawn
    idle,     // both presentations are drawn and the main thread is quiet (see waitIdle)
};

// With Until::idle: waits until the view shows the report's end and then
// until the program is idle, and fills in those figures, counted on `clock`;
// the main thread's processor time counts from cpuAtStartMs.
template <typename Figures>
void measureUntilIdle(Figures &figures, ResultView *view, const QElapsedTimer &clock, double cpuAtStartMs)
{
    waitForEndShown(view);
    figures.endShownMs = clock.nsecsElapsed() / 1e6;
    const Idle idle = waitIdle(view, clock);
    figures.idleMs = idle.atMs;
    figures.busyMs = idle.cpuMs - cpuAtStartMs;
    figures.idleReached = idle.reached;
}

// Streams the report in `pieceCount` pieces, `interval` apart, and
// measures until the view shows the report's end, is complete or the
// program is idle. The window manager's ping lasts as long.
StreamFigures streamInto(Workspace &workspace, const QString &report, int pieceCount,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(5),
                         bool compareWithOneRendering = true, Until until = Until::complete)
{
    QStringList pieces;
    const qsizetype pieceSize = (report.size() + pieceCount - 1) / pieceCount;
    for (qsizetype at = 0; at < report.size(); at += pieceSize)
        pieces << report.mid(at, pieceSize);

    // The server runs on a thread of its own, as a real one runs in a process
    // of its own: the pieces keep coming at their pace however busy the
    // window is, and queue up in the connection meanwhile.
    QString serverUrl;
    QEventLoop *serverLoop = nullptr;
    std::promise<void> serverReady;
    std::thread serverThread([&pieces, &serverUrl, &serverLoop, &serverReady, interval] {
        QEventLoop loop;
        test::HttpTestServer server;
        test::serveReport(server, pieces, interval);
        serverUrl = server.urlText(QStringLiteral("/v1"));
        serverLoop = &loop;
        serverReady.set_value();
        loop.exec();
    });
    serverReady.get_future().wait();
    struct StopServer {
        std::thread &thread;
        QEventLoop *loop;
        ~StopServer()
        {
            QMetaObject::invokeMethod(loop, [l = loop] { l->quit(); });
            thread.join();
        }
    } stopServer{serverThread, serverLoop};
    workspace.state->setLlmSettings(
        workspace.state->llmSettings().copyWith({.provider = LlmProvider::external,
                                                 .externalServerUrl = serverUrl,
                                                 .externalModel = QStringLiteral("m")}));

    ResultView *view = workspace.window->documentArea()->resultView();
    const int rendersBefore = view->renders();
    const int tailsBefore = view->reportView()->tailRenders();
    const qint64 tailNsBefore = view->reportView()->tailRenderNanoseconds();
    const qint64 renderNsBefore = view->renderNanoseconds();
    QElapsedTimer wall;
    qint64 lastUpdate = -1;
    qint64 longestGap = 0;
    int updates = 0;
    bool streaming = false;
    const QMetaObject::Connection counting = QObject::connect(view, &ResultView::frameRendered, [&] {
        if (!streaming)
            return;
        const qint64 now = wall.nsecsElapsed();
        if (lastUpdate >= 0)
            longestGap = std::max(longestGap, now - lastUpdate);
        lastUpdate = now;
        ++updates;
    });
    // The stall meter's timer would wake the main thread every millisecond:
    // not while its processor time is measured.
    auto meter = until == Until::idle ? nullptr : std::make_unique<StallMeter>();
    auto ping = std::make_unique<bench::WindowPingMeter>(workspace.window->winId());
    wall.start();
    workspace.state->startGeneration();
    waitUntil([&] { return workspace.state->generating(); });
    streaming = true;
    QElapsedTimer streamClock;
    streamClock.start();
    waitUntil([&] { return !workspace.state->generating(); }, 300000);
    const double streamedMs = streamClock.nsecsElapsed() / 1e6;
    streaming = false;
    StreamFigures figures;
    QElapsedTimer sinceLastPiece;
    sinceLastPiece.start();
    if (until == Until::idle) {
        measureUntilIdle(figures, view, sinceLastPiece, threadCpuMs());
    } else {
        waitUntil([&] { return viewAtEnd(view); }, 300000);
        figures.endShownMs = sinceLastPiece.nsecsElapsed() / 1e6;
    }
    if (until == Until::complete) {
        waitUntil([&] { return !view->renderPending(); }, 300000);
        figures.completeMs = sinceLastPiece.nsecsElapsed() / 1e6;
        // A little longer, so that the last frame, its scroll and its paint
        // are measured as well.
        runEvents(300);
    }
    figures.ping = ping->stop();
    ping.reset();
    figures.streamMs = wall.elapsed();
    figures.stallMs = meter ? meter->longestMs() : -1;
    meter.reset();
    const QScrollBar *bar = view->scrollArea()->verticalScrollBar();
    figures.scrollValue = bar->value();
    figures.scrollMaximum = bar->maximum();
    figures.endsAtEnd = bar->value() == bar->maximum();
    QObject::disconnect(counting);
    figures.longestGapMs = longestGap / 1e6;
    figures.updatesPerSecond = updates / (streamedMs / 1000.0);
    figures.renders = view->renders() - rendersBefore;
    figures.renderMs = (view->renderNanoseconds() - renderNsBefore) / 1e6;
    figures.tailRenders = view->reportView()->tailRenders() - tailsBefore;
    figures.tailMs = (view->reportView()->tailRenderNanoseconds() - tailNsBefore) / 1e6;
    if (!compareWithOneRendering)
        return figures;
    // The best of three, so a busy machine does not flatter the ratio.
    const int width = view->reportView()->width();
    figures.oneMs = figures.oneWithoutLayoutMs = 1e9;
    for (int i = 0; i < 3; ++i) {
        figures.oneMs =
            std::min(figures.oneMs, oneRenderingMs(workspace.state->reportOnlyFinalText(), width, true));
        figures.oneWithoutLayoutMs = std::min(
            figures.oneWithoutLayoutMs, oneRenderingMs(workspace.state->reportOnlyFinalText(), width, false));
    }
    return figures;
}

std::unique_ptr<Workspace> streamingWorkspace(QTemporaryDir &files)
{
    auto workspace = std::make_unique<Workspace>();
    const QString transcript = QDir(files.path()).filePath(QStringLiteral("a.nuv"));
    {
        QFile file(transcript);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"_meta":{"format":"nuv_transcript","version":1}})"
                   "\n"
                   R"({"speaker":"1","text":"Добрый день."})"
                   "\n");
    }
    (void)workspace->show();
    workspace->state->initState(transcript);
    waitUntil([&] { return workspace->state->initialized() && !workspace->state->sourceFiles().isEmpty(); });
    const QString profileFolder = processingProfilesDirectory();
    QDir().mkpath(profileFolder);
    {
        QFile profile(QDir(profileFolder).filePath(QStringLiteral("p.json")));
        profile.open(QIODevice::WriteOnly);
        profile.write(R"({"version": 2, "name": "П", "topics": [{"name": "Тема", "note": ""}]})");
    }
    QCoro::waitFor(workspace->state->loadProcessingProfiles());
    return workspace;
}

struct SwitchFigures {
    double endShownMs = 0;  // until the view shows the end of the answer, standing at it
    double completeMs = -1; // until everything is rendered, laid out and painted
    double idleMs = -1;     // with Until::idle: until the program was idle (see waitIdle)
    double busyMs = -1;     // and the main thread's processor time meanwhile
    bool idleReached = false;
    double stallMs = -1; // the longest turn of the event loop meanwhile
    bench::PingFigures ping;
};

// The time until the view shows the end again after a change of
// presentation, and until it is complete or the program is idle, and the
// longest stalls meanwhile.
SwitchFigures switchPresentation(Workspace &workspace, ReportPresentation presentation,
                                 Until until = Until::complete)
{
    ResultView *view = workspace.window->documentArea()->resultView();
    auto meter = until == Until::idle ? nullptr : std::make_unique<StallMeter>();
    auto ping = std::make_unique<bench::WindowPingMeter>(workspace.window->winId());
    QElapsedTimer wall;
    wall.start();
    const double cpuAtStart = threadCpuMs();
    workspace.state->setReportPresentation(presentation);
    SwitchFigures figures;
    if (until == Until::idle) {
        measureUntilIdle(figures, view, wall, cpuAtStart);
        figures.ping = ping->stop();
        return figures;
    }
    QApplication::processEvents();
    waitUntil([&] { return viewAtEnd(view); });
    QApplication::sendPostedEvents();
    workspace.window->repaint();
    figures.endShownMs = wall.nsecsElapsed() / 1e6;
    if (until == Until::complete) {
        waitUntil([&] { return !view->renderPending(); });
        QApplication::sendPostedEvents();
        workspace.window->repaint();
        figures.completeMs = wall.nsecsElapsed() / 1e6;
        runEvents(200);
    } else {
        runEvents(100);
    }
    figures.ping = ping->stop();
    figures.stallMs = meter->longestMs();
    return figures;
}

void printSwitch(Workspace &workspace, ReportPresentation presentation, const char *name)
{
    const SwitchFigures f = switchPresentation(workspace, presentation);
    std::printf("    switch to %s presentation: complete after %.0f ms, longest event-loop stall %.1f ms, "
                "longest answer to the window manager's ping %.1f ms\n",
                name, f.completeMs, f.stallMs, f.ping.maxMs);
}

void benchStream()
{
    QTemporaryDir files;
    std::unique_ptr<Workspace> workspace = streamingWorkspace(files);
    const QString report = streamedReport();
    const StreamFigures f = streamInto(*workspace, report, 2000);
    std::printf(
        "stream: %d characters in 2000 pieces over %.0f ms; longest event-loop stall %.1f ms (goal 50); "
        "%d frames rendered, %.1f ms in all (growing end: %d renderings, %.1f ms); one rendering of the "
        "finished report %.1f ms "
        "(%.2fx, goal 3x; without layout %.1f ms); text shown anew %.1f times a second, longest wait "
        "%.0f ms\n",
        int(report.size()), f.streamMs, f.stallMs, f.renders, f.renderMs, f.tailRenders, f.tailMs, f.oneMs,
        f.renderMs / f.oneMs, f.oneWithoutLayoutMs, f.updatesPerSecond, f.longestGapMs);
    printSwitch(*workspace, ReportPresentation::text, "text");
    printSwitch(*workspace, ReportPresentation::table, "table");
}

void benchBadInput(const QString &only)
{
    QTemporaryDir files;
    std::unique_ptr<Workspace> workspace = streamingWorkspace(files);
    struct Case {
        const char *name;
        QString text;
        int pieces;
    };
    for (const Case &c : {Case{"one line of 1 MB", oneLineReport(), 2000},
                          Case{"one table of 1 MB with remarks", hugeTableReport(), 2000}}) {
        if (!only.isEmpty() && !QString::fromLatin1(c.name).contains(only))
            continue;
        const StreamFigures f = streamInto(*workspace, c.text, c.pieces);
        std::printf("bad input, %s in %d pieces: over %.0f ms; longest event-loop stall %.1f ms (goal 50); "
                    "%d frames, %.1f ms in all (growing end: %d renderings, %.1f ms); one rendering of the "
                    "finished text %.1f ms (%.2fx); "
                    "text shown anew %.1f times a second, longest wait %.0f ms\n",
                    c.name, c.pieces, f.streamMs, f.stallMs, f.renders, f.renderMs, f.tailRenders, f.tailMs,
                    f.oneMs, f.renderMs / f.oneMs, f.updatesPerSecond, f.longestGapMs);
        printSwitch(*workspace, ReportPresentation::text, "text");
        printSwitch(*workspace, ReportPresentation::table, "table");
    }
}

void benchPreview()
{
    Workspace workspace;
    QTemporaryDir files;
    const QString path = QDir(files.path()).filePath(QStringLiteral("big.nuv"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"_meta":{"format":"nuv_transcript","version":1}})"
                   "\n");
        for (int i = 0; i < 100000; ++i) {
            const QByteArray speaker = QByteArray::number(i % 7 == 0 ? 0 : i % 2 + 1);
            const QByteArray text = i == 99990 ? QByteArray("Здесь редкое слово зюзюка.")
                                               : "Реплика " + QByteArray::number(i)
                                                     + ": обычная фраза участника интервью средней длины.";
            file.write("{\"speaker\":\"" + speaker + "\",\"text\":\"" + text + "\"}\n");
        }
    }
    (void)workspace.show();
    workspace.state->initState(std::nullopt);
    waitUntil([&] { return workspace.state->initialized(); });

    TranscriptListView *list = workspace.window->documentArea()->preview()->list();
    QElapsedTimer shown;
    bool painted = false;
    QObject::connect(workspace.state.get(), &PostprocessingScreenState::changed, list, [&] {
        if (!workspace.state->sourceFiles().isEmpty() && !shown.isValid()) {
            shown.start();
            list->viewport()->repaint();
            painted = true;
        }
    });
    QElapsedTimer read;
    read.start();
    workspace.state->addSourcePaths({path});
    waitUntil([&] { return painted; });
    const double readAndShowMs = read.elapsed();
    const double showMs = shown.nsecsElapsed() / 1e6;

    // Jump to the far hit without animation, then paint.
    workspace.state->handleSearchChanged(QStringLiteral("зюзюка"));
    QApplication::processEvents();
    list->verticalScrollBar()->setValue(0);
    QElapsedTimer jump;
    jump.start();
    const int row = workspace.window->documentArea()->preview()->model()->rowOfSegment(99990);
    list->revealRow(row, TranscriptPreview::kRevealFraction, 0);
    list->viewport()->repaint();
    const double jumpMs = jump.nsecsElapsed() / 1e6;

    // Scrolling a page at a time through the middle of the list.
    QElapsedTimer scrolling;
    scrolling.start();
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    for (int i = 0; i < 100; ++i) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + list->viewport()->height());
        list->viewport()->repaint();
    }
    const double pageMs = scrolling.nsecsElapsed() / 1e6 / 100;
    std::printf(
        "preview: 100000 utterances read and shown in %.0f ms, of which showing after the read %.1f ms "
        "(goal 1000); jump to a far search hit %.2f ms (goal 16); one page scrolled and painted %.2f ms; "
        "memory %.1f MB RSS\n",
        readAndShowMs, showMs, jumpMs, pageMs, nuv::bench::statusKb("VmRSS") / 1024.0);
}

// Speaker names of 100,000 characters and of a megabyte, empty and blank
// ones, between ordinary utterances: the time to show the file, the longest
// stall while it is read, shown and scrolled page by page.
void benchSpeakers()
{
    Workspace workspace;
    QTemporaryDir files;
    const QString path = QDir(files.path()).filePath(QStringLiteral("speakers.nuv"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"_meta":{"format":"nuv_transcript","version":1}})"
                   "\n");
        const QByteArray longA(100000, 'A');
        const QByteArray longB = QByteArray("Б").repeated(100000);
        const QByteArray huge(1000000, 'x');
        for (int i = 0; i < 3000; ++i) {
            const QByteArray speakers[] = {longA, longB, "", "   ", "1", i == 1500 ? huge : longA};
            file.write("{\"speaker\":\"" + speakers[i % 6] + "\",\"text\":\"Реплика " + QByteArray::number(i)
                       + ": обычная фраза участника.\"}\n");
        }
    }
    (void)workspace.show();
    workspace.state->initState(std::nullopt);
    waitUntil([&] { return workspace.state->initialized(); });

    TranscriptListView *list = workspace.window->documentArea()->preview()->list();
    auto meter = std::make_unique<StallMeter>();
    QElapsedTimer read;
    read.start();
    workspace.state->addSourcePaths({path});
    waitUntil([&] { return !workspace.state->sourceFiles().isEmpty(); });
    QApplication::processEvents();
    list->viewport()->repaint();
    const double shownMs = read.nsecsElapsed() / 1e6;
    QElapsedTimer scrolling;
    scrolling.start();
    int pages = 0;
    while (list->verticalScrollBar()->value() < list->verticalScrollBar()->maximum() && pages < 400) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + list->viewport()->height());
        QApplication::processEvents();
        list->viewport()->repaint();
        ++pages;
    }
    const double pageMs = scrolling.nsecsElapsed() / 1e6 / std::max(pages, 1);
    std::printf(
        "speakers: 3000 utterances with speaker names of 100,000 characters, one of 1 MB, empty and blank "
        "ones: read and shown in %.0f ms; %d pages scrolled and painted, %.2f ms a page; longest "
        "event-loop stall %.1f ms (goal 50)\n",
        shownMs, pages, pageMs, meter->longestMs());
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void printPaints();

// The view should show the end of the report this soon after the last
// piece, and after a switch of presentation.
constexpr double kEndShownGoalMs = 500;

void printPing(const char *what, const StreamFigures &f)
{
    printPaints();
    if (!f.ping.measured) {
        std::printf("%-52s no ping figures (needs QT_QPA_PLATFORM=xcb under an X server)\n", what);
        return;
    }
    std::printf("%-52s longest %.1f ms, %d over 50 ms, p99 %.1f ms, median %.1f ms of %d pings; "
                "view at the end: %s (%d of %d) -- goal: no stall over 50 ms: %s\n",
                what, f.ping.maxMs, f.ping.over50, f.ping.p99Ms, f.ping.p50Ms, f.ping.pings,
                f.endsAtEnd ? "yes" : "NO", f.scrollValue, f.scrollMaximum,
                verdict(f.ping.maxMs <= bench::WindowPingMeter::kStallMs));
    std::printf("%-52s the end shown %.0f ms after the last piece, %s -- goal: within %.0f ms: %s\n", "",
                f.endShownMs,
                f.completeMs >= 0 ? QStringLiteral("all of it rendered after %1 ms")
                                        .arg(f.completeMs, 0, 'f', 0)
                                        .toUtf8()
                                        .constData()
                                  : "the text above it still rendering",
                kEndShownGoalMs, verdict(f.endShownMs <= kEndShownGoalMs));
}

// One event line of 10 MB, the whole report in one piece, as a model's
// answer ends with a line break: the window manager's ping from the request
// until the program is idle, the main thread's processor time after the
// last piece, and the text presentation switched to once the program is
// idle and right after the report's end is shown.
void benchHugeLine(Workspace &workspace)
{
    using namespace std::chrono_literals;
    const QString report = oneLineReport(10000000 - 1) + u'\n';
    const char *const what = "  bad input, one event line of 10 MB (one piece):";
    const StreamFigures f = streamInto(workspace, report, 1, 1ms, false, Until::idle);
    printPing(what, f);
    const auto idleText = [](bool reached, double ms) {
        return (reached ? QStringLiteral("idle %1 ms").arg(ms, 0, 'f', 0)
                        : QStringLiteral("NOT idle within %1 ms").arg(ms, 0, 'f', 0))
            .toUtf8();
    };
    std::printf("%-52s %s after the last piece, the main thread busy %.0f ms of them (%.0f %%) -- "
                "goal: drawing only\n",
                "", idleText(f.idleReached, f.idleMs).constData(), f.busyMs,
                f.idleMs > 0 ? 100 * f.busyMs / f.idleMs : 0.0);
    const auto printSwitch = [&](ReportPresentation presentation, const char *when) {
        const SwitchFigures s = switchPresentation(workspace, presentation, Until::idle);
        std::printf(
            "  10 MB line, presentation switched to %s %s: its end shown after %.0f ms, %s, the main "
            "thread busy %.0f ms; longest ping %.1f ms (%d over 50 ms) -- goals: shown within %.0f ms: "
            "%s, no stall over 50 ms: %s\n",
            presentation == ReportPresentation::text ? "text" : "table", when, s.endShownMs,
            idleText(s.idleReached, s.idleMs).constData(), s.busyMs, s.ping.maxMs, s.ping.over50,
            kEndShownGoalMs, verdict(s.endShownMs <= kEndShownGoalMs),
            verdict(s.ping.measured && s.ping.maxMs <= bench::WindowPingMeter::kStallMs));
    };
    printSwitch(ReportPresentation::text, "once idle");
    printSwitch(ReportPresentation::table, "once idle");
    // Again, and «Текст» pressed as soon as the report's end is shown.
    streamInto(workspace, report, 1, 1ms, false, Until::endShown);
    printSwitch(ReportPresentation::text, "right after the end was shown");
    printSwitch(ReportPresentation::table, "after that");
}

// The goals of the streamed report view, one line each. The stall is the
// main thread's answer to _NET_WM_PING, as the window manager sees it.
void benchGoals()
{
    using namespace std::chrono_literals;
    constexpr int kPieces = 2000;
    constexpr auto kInterval = 1ms; // 2,000 pieces in 2 s
    std::printf("goals: the main window, %d pieces a report at one a millisecond from the scripted server "
                "on 127.0.0.1; stall = round trip of _NET_WM_PING to the main thread\n",
                kPieces);
    {
        QTemporaryDir files;
        std::unique_ptr<Workspace> workspace = streamingWorkspace(files);
        const QString report = streamedReport();
        for (int run = 1; run <= 3; ++run) {
            const StreamFigures f = streamInto(*workspace, report, kPieces, kInterval, false);
            const QByteArray what =
                QStringLiteral("  report of 100,000 characters streaming, run %1:").arg(run).toUtf8();
            printPing(what.constData(), f);
        }
    }
    QTemporaryDir files;
    std::unique_ptr<Workspace> workspace = streamingWorkspace(files);
    printPing("  bad input, one line of 1 MB streaming:",
              streamInto(*workspace, oneLineReport(), kPieces, kInterval, false));
    benchHugeLine(*workspace);
    ResultView *view = workspace->window->documentArea()->resultView();
    const auto printSwitchGoal = [&](ReportPresentation presentation, const char *when, bool waitComplete) {
        const SwitchFigures f =
            switchPresentation(*workspace, presentation, waitComplete ? Until::complete : Until::endShown);
        std::printf("  1 MB table, presentation switched to %s %s: the end shown after %.0f ms, %s; longest "
                    "ping %.1f ms (%d over 50 ms) -- goal: settled within %.0f ms: %s\n",
                    presentation == ReportPresentation::text ? "text" : "table", when, f.endShownMs,
                    f.completeMs >= 0 ? QStringLiteral("all of it rendered after %1 ms")
                                            .arg(f.completeMs, 0, 'f', 0)
                                            .toUtf8()
                                            .constData()
                                      : "the text above it still rendering",
                    f.ping.maxMs, f.ping.over50, kEndShownGoalMs, verdict(f.endShownMs <= kEndShownGoalMs));
    };
    // The table is still being drawn when the stream ends: the switches
    // come while it is, then once both presentations are ready.
    printPing("  bad input, one table of 1 MB streaming:",
              streamInto(*workspace, hugeTableReport(), kPieces, kInterval, false, Until::endShown));
    printSwitchGoal(ReportPresentation::text, "right after the stream", false);
    printSwitchGoal(ReportPresentation::table, "right after that", false);
    QElapsedTimer idle;
    idle.start();
    waitUntil([&] { return !view->renderPending() && !view->backgroundPending(); }, 300000);
    std::printf("  (both presentations were complete %.0f ms later)\n", idle.nsecsElapsed() / 1e6);
    printSwitchGoal(ReportPresentation::text, "once ready", true);
    printSwitchGoal(ReportPresentation::table, "once ready", true);
    std::printf("  memory with the 1 MB table shown in both presentations: %.1f MB RSS\n",
                nuv::bench::statusKb("VmRSS") / 1024.0);
}

// With NUV_BENCH_SLOW_EVENTS set to a number of milliseconds: every event
// that took longer is printed with its type and receiver.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (paints_ && event->type() == QEvent::Paint && receiver->isWidgetType()) {
            const QRect r = static_cast<QPaintEvent *>(event)->rect();
            PaintCount &count = paintCounts[QByteArray(receiver->metaObject()->className()) + ' '
                                            + receiver->objectName().toUtf8()];
            ++count.events;
            count.pixels += qint64(r.width()) * r.height();
        }
        if (slowMs_ <= 0 || depth_ > 0)
            return QApplication::notify(receiver, event);
        ++depth_;
        QElapsedTimer timer;
        timer.start();
        const int type = event->type();
        const bool result = QApplication::notify(receiver, event);
        const double ms = timer.nsecsElapsed() / 1e6;
        --depth_;
        if (ms > slowMs_)
            std::printf("      slow event %d to %s %s in %s: %.1f ms\n", type,
                        receiver->metaObject()->className(), qPrintable(receiver->objectName()),
                        receiver->parent() ? receiver->parent()->metaObject()->className() : "-", ms);
        return result;
    }

    struct PaintCount {
        int events = 0;
        qint64 pixels = 0;
    };
    std::map<QByteArray, PaintCount> paintCounts;
    void printPaints()
    {
        for (const auto &[name, count] : paintCounts)
            std::printf("      painted %-50s %6d times, %8.1f Mpixel\n", name.constData(), count.events,
                        count.pixels / 1e6);
        paintCounts.clear();
    }

private:
    bool paints_ = qEnvironmentVariableIsSet("NUV_BENCH_PAINTS");
    int depth_ = 0;
    double slowMs_ = qEnvironmentVariableIntValue("NUV_BENCH_SLOW_EVENTS");
};

void printPaints()
{
    static_cast<TimedApplication *>(QApplication::instance())->printPaints();
}

} // namespace

int main(int argc, char *argv[])
{
    TimedApplication application(argc, argv);
    // Each line as soon as it is measured, into a file too.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    applyAppTheme(application);
    const QString which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    if (which == u"start" || which == u"all")
        benchStart();
    if (which == u"stream" || which == u"all")
        benchStream();
    if (which == u"preview" || which == u"all")
        benchPreview();
    if (which == u"line" || which == u"table")
        benchBadInput(which);
    if (which == u"bad" || which == u"all") {
        benchBadInput(QString());
        benchSpeakers();
    }
    if (which == u"speakers")
        benchSpeakers();
    if (which == u"goals" || which == u"all")
        benchGoals();
    if (which == u"huge") {
        QTemporaryDir files;
        std::unique_ptr<Workspace> workspace = streamingWorkspace(files);
        benchHugeLine(*workspace);
    }
    return 0;
}
