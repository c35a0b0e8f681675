// How fast the model transfers stream, how much memory they hold, and how
// long they keep the event loop from answering:
//
// 1. A download of a generated model (2 GiB by default, with its length) from
//    the scripted HTTP server, which runs on a thread of its own on 127.0.0.1,
//    through downloadModelTransfer; then `curl -o` of the same address into
//    the same folder.
// 2. A copy of a file of that size through copyModelTransfer; then `cp` of
//    the same file.
//
// Each line gives the median seconds and MB/s (10^6 bytes per second) of ours
// and of the tool, and their ratio. The resident memory (VmRSS) is sampled once per
// 64 MiB transferred; the figure given is its peak above the resident memory
// just before the transfer started. The event loop's stalls are measured as
// a window manager's ping sees them: a thread of its own posts a call to the
// event loop every 2 ms and notes how long each waited before it ran; the
// longest wait, the 99th percentile and the number over 50 ms are given.
// The download's goal line follows: ours within 1.2x curl's time and no
// stall over 50 ms.
//
//   model_transfer_bench [gibibytes] [folder] [rounds]
//
// Ours and the tool take turns for a number of rounds (3 by default), since
// the disk's write-back makes single runs vary widely; the medians are
// compared. The folder (default: the system's temporary folder) must hold
// twice the size; every file is deleted at the end.

#include "editors/model_transfer.h"
#include "support/proc_status.h"

#include "fakes/http_test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

using nuv::test::HttpTestServer;
using nuv::test::RecordedRequest;
using nuv::test::ScriptedReply;

constexpr qint64 kPiece = 1 << 20;
constexpr qint64 kSampleEvery = 64 << 20;

QByteArray pattern()
{
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (qint64 i = 0; i < kPiece; ++i)
        piece[i] = char((i * 131 + 7) & 0xff);
    return piece;
}

constexpr auto kPingInterval = std::chrono::milliseconds(2);
constexpr double kStallGoalMs = 50;
constexpr double kSpeedGoal = 1.2; // ours may take this many times curl's time

// Pings the event loop of the thread it is made on from a thread of its own
// and notes how long each ping waited there, in milliseconds.
class StallMeter {
public:
    StallMeter()
    {
        pinger_ = std::thread([this] {
            while (!stop_) {
                const qint64 sent = clock_.nsecsElapsed();
                QMetaObject::invokeMethod(
                    &receiver_,
                    [this, sent] {
                        const double waited = (clock_.nsecsElapsed() - sent) / 1e6;
                        std::lock_guard lock(mutex_);
                        waits_.append(waited);
                    },
                    Qt::QueuedConnection);
                std::this_thread::sleep_for(kPingInterval);
            }
        });
    }
    ~StallMeter() { finish(); }

    // Stops pinging and lets the last pings in.
    void finish()
    {
        if (!pinger_.joinable())
            return;
        stop_ = true;
        pinger_.join();
        QCoreApplication::sendPostedEvents(&receiver_);
    }

    struct Figures {
        double maxMs = 0;
        double p99Ms = 0;
        qsizetype overGoal = 0;
        qsizetype pings = 0;
    };
    Figures figures()
    {
        std::lock_guard lock(mutex_);
        Figures result;
        QList<double> sorted = waits_;
        std::sort(sorted.begin(), sorted.end());
        result.pings = sorted.size();
        if (!sorted.isEmpty()) {
            result.maxMs = sorted.last();
            result.p99Ms = sorted[std::min<qsizetype>(sorted.size() - 1, sorted.size() * 99 / 100)];
        }
        result.overGoal =
            std::count_if(sorted.begin(), sorted.end(), [](double w) { return w > kStallGoalMs; });
        return result;
    }

private:
    QObject receiver_;
    QElapsedTimer clock_ = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    QList<double> waits_;
    std::thread pinger_;
};

struct Measure {
    double seconds = 0;
    qint64 bytes = 0;
    long peakAboveStartKb = 0;
    StallMeter::Figures stalls;
    QString failure;
    double mbPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

// Runs one of our jobs on this thread's event loop, sampling memory as it
// reports progress.
Measure runJob(const std::function<QCoro::Task<>(std::shared_ptr<nuv::TransferContext>)> &job)
{
    Measure measure;
    const long startKb = nuv::bench::statusKb("VmRSS");
    long peakKb = startKb;
    qint64 nextSample = 0;
    auto context = std::make_shared<nuv::TransferContext>(
        [&](qint64 bytes, std::optional<qint64>) {
            measure.bytes = bytes;
            if (bytes >= nextSample) {
                peakKb = std::max(peakKb, nuv::bench::statusKb("VmRSS"));
                nextSample = bytes + kSampleEvery;
            }
        },
        [] { return false; });
    bool done = false;
    QEventLoop loop;
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    auto runner = [](std::function<QCoro::Task<>(std::shared_ptr<nuv::TransferContext>)> job,
                     std::shared_ptr<nuv::TransferContext> context, bool &done, QString &failure,
                     QEventLoop &loop) -> QCoro::Task<> {
        try {
            QCoro::Task<> task = job(context);
            co_await std::move(task);
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<> running = runner(job, context, done, measure.failure, loop);
    if (!done)
        loop.exec();
    measure.seconds = timer.nsecsElapsed() / 1e9;
    stalls.finish();
    measure.stalls = stalls.figures();
    peakKb = std::max(peakKb, nuv::bench::statusKb("VmRSS"));
    measure.peakAboveStartKb = peakKb - startKb;
    return measure;
}

// Runs a tool to its end; the seconds it took, or a negative number when it
// failed.
double runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(-1)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return -1;
    }
    return timer.nsecsElapsed() / 1e9;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// The rounds of one kind of transfer: ours and the tool, taken in turns.
struct Rounds {
    QList<double> ours;
    QList<double> tool;
    long peakAboveStartKb = 0;
    StallMeter::Figures stalls; // the worst of the rounds
    QString failure;

    void take(const Measure &measure)
    {
        ours.append(measure.seconds);
        peakAboveStartKb = std::max(peakAboveStartKb, measure.peakAboveStartKb);
        stalls.maxMs = std::max(stalls.maxMs, measure.stalls.maxMs);
        stalls.p99Ms = std::max(stalls.p99Ms, measure.stalls.p99Ms);
        stalls.overGoal += measure.stalls.overGoal;
        stalls.pings += measure.stalls.pings;
    }
};

void report(const char *what, const Rounds &rounds, const char *tool, qint64 bytes)
{
    if (!rounds.failure.isEmpty()) {
        std::printf("%-9s failed: %s\n", what, qPrintable(rounds.failure));
        return;
    }
    const double ours = median(rounds.ours);
    const double theirs = median(rounds.tool);
    const auto rate = [bytes](double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0.0; };
    std::printf(
        "%-9s median of %lld: ours %6.2f s %7.1f MB/s | %-7s %6.2f s %7.1f MB/s | ours takes %.2fx the "
        "time | peak resident +%.1f MB\n",
        what, (long long)rounds.ours.size(), ours, rate(ours), tool, theirs, rate(theirs),
        theirs > 0 ? ours / theirs : 0.0, rounds.peakAboveStartKb / 1024.0);
    QStringList each;
    for (qsizetype i = 0; i < rounds.ours.size(); ++i)
        each.append(
            QStringLiteral("%1/%2").arg(rounds.ours[i], 0, 'f', 2).arg(rounds.tool.value(i), 0, 'f', 2));
    std::printf("%-9s each round, ours/%s in s: %s\n", "", tool, qPrintable(each.join(QStringLiteral("  "))));
    std::printf("%-9s event loop: longest wait %.1f ms, p99 %.1f ms, %lld of %lld pings over %.0f ms\n", "",
                rounds.stalls.maxMs, rounds.stalls.p99Ms, (long long)rounds.stalls.overGoal,
                (long long)rounds.stalls.pings, kStallGoalMs);
}

// The goal line of a transfer: ours within kSpeedGoal times the tool's time
// and no stall of the event loop over kStallGoalMs.
void reportGoal(const char *what, const Rounds &rounds, const char *tool, qint64 bytes)
{
    if (!rounds.failure.isEmpty())
        return;
    const double ratio = median(rounds.tool) > 0 ? median(rounds.ours) / median(rounds.tool) : 0;
    const bool fastEnough = ratio <= kSpeedGoal;
    const bool responsive = rounds.stalls.maxMs <= kStallGoalMs;
    std::printf("GOAL %s %.1f GiB: within %.1fx %s's time, UI never stalls > %.0f ms -- now: %.2fx %s's time "
                "(%.2fx its speed), longest stall %.1f ms: %s\n",
                what, bytes / double(1 << 30), kSpeedGoal, tool, kStallGoalMs, ratio, tool,
                ratio > 0 ? 1 / ratio : 0.0, rounds.stalls.maxMs,
                fastEnough && responsive ? "met" : "NOT met");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? std::atoll(argv[1]) : 2) << 30;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    QTemporaryDir folder(QDir(base).filePath(QStringLiteral("model_transfer_bench-XXXXXX")));
    if (!folder.isValid()) {
        std::printf("cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QByteArray piece = pattern();

    std::promise<quint16> port;
    QThread *serverThread = QThread::create([&port, &piece, size] {
        HttpTestServer server;
        server.setHandler([&piece, size](const RecordedRequest &) {
            auto sent = std::make_shared<qint64>(0);
            ScriptedReply reply = ScriptedReply::text(200, {}, "application/octet-stream");
            reply.generated(
                [sent, &piece, size]() -> QByteArray {
                    if (*sent >= size)
                        return {};
                    const qint64 n = std::min<qint64>(piece.size(), size - *sent);
                    *sent += n;
                    return n == piece.size() ? piece : piece.left(n);
                },
                size);
            return std::optional(reply);
        });
        port.set_value(server.port());
        QEventLoop loop; // ended by QThread::quit
        loop.exec();
    });
    serverThread->start();
    const QString url = QStringLiteral("http://127.0.0.1:%1/model.gguf").arg(port.get_future().get());

    std::printf("size %.2f GiB, folder %s, resident before %ld kB\n", size / double(1 << 30),
                qPrintable(folder.path()), nuv::bench::statusKb("VmRSS"));

    // Download: ours and curl of the same address, in turns.
    Rounds downloads;
    const QString downloaded = folder.filePath(QStringLiteral("downloaded.gguf"));
    const QString curled = folder.filePath(QStringLiteral("curl.gguf"));
    for (int round = 0; round < rounds && downloads.failure.isEmpty(); ++round) {
        const Measure ours = runJob([&](std::shared_ptr<nuv::TransferContext> context) {
            return nuv::downloadModelTransfer(std::move(context), downloaded, QUrl(url));
        });
        if (ours.failure.isEmpty() && QFileInfo(downloaded).size() != size)
            downloads.failure = QStringLiteral("the downloaded file has the wrong size");
        else
            downloads.failure = ours.failure;
        downloads.take(ours);
        QFile::remove(downloaded);
        downloads.tool.append(
            runTool(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curled, url}));
        QFile::remove(curled);
    }
    report("download", downloads, "curl -o", size);
    reportGoal("model download", downloads, "curl -o", size);

    // Copy: a real file of the size, then ours and cp of it in turns.
    const QString source = folder.filePath(QStringLiteral("source.gguf"));
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly)) {
            std::printf("cannot write %s\n", qPrintable(source));
            return 1;
        }
        for (qint64 written = 0; written < size; written += piece.size())
            file.write(piece.constData(), std::min<qint64>(piece.size(), size - written));
    }
    Rounds copies;
    const QString copied = folder.filePath(QStringLiteral("copied.gguf"));
    const QString cpTarget = folder.filePath(QStringLiteral("cp.gguf"));
    for (int round = 0; round < rounds && copies.failure.isEmpty(); ++round) {
        const Measure ours = runJob([&](std::shared_ptr<nuv::TransferContext> context) {
            return nuv::copyModelTransfer(std::move(context), source, copied);
        });
        copies.failure = ours.failure;
        copies.take(ours);
        QFile::remove(copied);
        copies.tool.append(runTool(QStringLiteral("cp"), {source, cpTarget}));
        QFile::remove(cpTarget);
    }
    QFile::remove(source);
    report("copy", copies, "cp", size);

    std::printf("peak resident of the process %ld kB (VmHWM, server thread and source writing included)\n",
                nuv::bench::statusKb("VmHWM"));
    serverThread->quit();
    serverThread->wait();
    delete serverThread;
    return downloads.failure.isEmpty() && copies.failure.isEmpty() ? 0 : 1;
}
