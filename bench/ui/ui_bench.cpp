// Speed of the workspace on screen, measured on the real main window over a
// real workspace state:
//   start    from process start to the main window shown, and the memory of
//            the idle window (run under Xvfb with QT_QPA_PLATFORM=xcb for the
//            figure that counts);
//   stream   a 100,000-character Markdown report with tables arriving from the
//            scripted OpenAI-compatible server in 2,000 pieces at 200 pieces
//            a second: the longest stall of the event loop, and the total
//            rendering time against one rendering of the finished report;
//   preview  100,000 utterances: time from the file read to the list shown,
//            and the time of a jump to a search hit.
// Run by hand: bench/ui/ui_bench [start|stream|preview|all]

#include "fakes/http_test_server.h"
#include "model/app_config.h"
#include "model/secret_store.h"
#include "shell/instance_command_pipe.h"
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
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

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

double rssMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

class BenchPorts : public DesktopWorkspacePorts {
public:
    QCoro::Task<std::optional<QString>> documentsDirectory() override { co_return QDir::tempPath(); }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        co_return std::nullopt;
    }
};

struct Workspace {
    QTemporaryDir home;
    InMemorySecretStore secrets;
    BenchPorts ports;
    std::unique_ptr<PostprocessingScreenState> state;
    std::unique_ptr<MainWindow> window;

    Workspace()
    {
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("APPDATA");
        qunsetenv("USERPROFILE");
        WorkspaceServices services;
        services.secretStore = &secrets;
        services.runtimeDirectory = home.path();
        state = std::make_unique<PostprocessingScreenState>(std::move(services), ports);
        window = std::make_unique<MainWindow>(*state);
        ports.setWindow(window.get());
        window->resize(1280, 800);
    }
};

void waitUntil(const std::function<bool()> &condition, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limitMs)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The longest gap between two turns of the event loop while it runs.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ > 0)
                longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    double longestMs() const { return longest_ / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

void benchStart()
{
    const double before = processAgeMs();
    Workspace workspace;
    workspace.window->show();
    if (!QTest::qWaitForWindowExposed(workspace.window.get(), 5000))
        std::printf("start: window not exposed\n");
    QApplication::processEvents();
    const double shown = processAgeMs();
    workspace.state->initState(std::nullopt);
    waitUntil([&] { return workspace.state->initialized(); });
    QTest::qWait(1000);
    std::printf("start: process start to window shown %.0f ms (this program was %.0f ms old at main); "
                "idle window memory %.1f MB RSS (goals 400 ms, 120 MB)\n",
                shown, before, rssMb());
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

void benchStream()
{
    const QString report = streamedReport();
    QStringList pieces;
    const qsizetype pieceSize = (report.size() + 1999) / 2000;
    for (qsizetype at = 0; at < report.size(); at += pieceSize)
        pieces << report.mid(at, pieceSize);

    test::HttpTestServer server;
    server.setHandler([pieces](const test::RecordedRequest &request) -> std::optional<test::ScriptedReply> {
        if (!request.json().value("stream", false))
            return test::ScriptedReply::json(200, {{"choices", test::OrderedJson::array()}});
        auto remaining = std::make_shared<QStringList>(pieces);
        auto done = std::make_shared<bool>(false);
        test::ScriptedReply reply = test::ScriptedReply::eventStream({});
        reply.bodySource = [remaining, done]() -> QByteArray {
            if (*done)
                return {};
            if (remaining->isEmpty()) {
                *done = true;
                return "data: [DONE]\n\n";
            }
            return test::ScriptedReply::sseData(
                {{"choices", test::OrderedJson::array(
                                 {{{"delta", {{"content", remaining->takeFirst().toStdString()}}}}})}});
        };
        reply.generatedInterval = std::chrono::milliseconds(5); // 200 pieces a second
        return reply;
    });

    Workspace workspace;
    QTemporaryDir files;
    const QString transcript = QDir(files.path()).filePath(QStringLiteral("a.nuv"));
    {
        QFile file(transcript);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"_meta":{"format":"nuv_transcript","version":1}})"
                   "\n"
                   R"({"speaker":"1","text":"Добрый день."})"
                   "\n");
    }
    workspace.window->show();
    (void)QTest::qWaitForWindowExposed(workspace.window.get(), 5000);
    workspace.state->initState(transcript);
    waitUntil([&] { return workspace.state->initialized() && !workspace.state->sourceFiles().isEmpty(); });
    workspace.state->setLlmSettings(
        workspace.state->llmSettings().copyWith({.provider = LlmProvider::external,
                                                 .externalServerUrl = server.urlText(QStringLiteral("/v1")),
                                                 .externalModel = QStringLiteral("m")}));
    const QString profileFolder = processingProfilesDirectory();
    QDir().mkpath(profileFolder);
    {
        QFile profile(QDir(profileFolder).filePath(QStringLiteral("p.json")));
        profile.open(QIODevice::WriteOnly);
        profile.write(R"({"version": 2, "name": "П", "topics": [{"name": "Тема", "note": ""}]})");
    }
    QCoro::waitFor(workspace.state->loadProcessingProfiles());

    ResultView *view = workspace.window->documentArea()->resultView();
    auto meter = std::make_unique<StallMeter>();
    QElapsedTimer wall;
    wall.start();
    workspace.state->startGeneration();
    waitUntil([&] { return workspace.state->generating(); });
    waitUntil([&] { return !workspace.state->generating(); }, 120000);
    waitUntil([&] { return !view->renderPending(); });
    QApplication::processEvents();
    const double streamMs = wall.elapsed();
    const double stall = meter->longestMs();
    meter.reset();

    // One rendering of the finished report, in a view of the same width.
    MarkdownView single;
    single.resize(view->reportView()->width(), 400);
    QElapsedTimer once;
    once.start();
    single.showMarkdown(workspace.state->reportOnlyFinalText());
    single.document()->documentLayout()->documentSize();
    const double oneMs = once.nsecsElapsed() / 1e6;
    std::printf(
        "stream: %d characters in 2000 pieces over %.0f ms; longest event-loop stall %.1f ms (goal 50); "
        "%d renderings took %.1f ms in all, one rendering of the finished report %.1f ms (%.2fx, goal 3x)\n",
        int(workspace.state->resultText().size()), streamMs, stall, view->renders(),
        view->renderNanoseconds() / 1e6, oneMs, view->renderNanoseconds() / 1e6 / oneMs);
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
    workspace.window->show();
    (void)QTest::qWaitForWindowExposed(workspace.window.get(), 5000);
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
        readAndShowMs, showMs, jumpMs, pageMs, rssMb());
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    applyAppTheme(application);
    const QString which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    if (which == u"start" || which == u"all")
        benchStart();
    if (which == u"stream" || which == u"all")
        benchStream();
    if (which == u"preview" || which == u"all")
        benchPreview();
    return 0;
}
