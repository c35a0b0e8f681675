// Measures the transcript reader on a generated 100 MB .nuv file: read
// throughput, peak memory of the process, one search pass over all segments,
// and `jq -c .` on the same file for comparison.
//
//   transcript_bench [size in MB, default 100]

#include "model/models.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <random>

namespace {

// Everything runs in one process and in a fixed order, because the memory figure is a high-water
// mark that never falls. A synthetic transcript goes into a temporary folder first, and the peak
// is noted. The reader coroutine is then driven to its end and the peak is noted again, before the
// search or jq can affect it. The parsed segments stay in memory for the search pass, while jq
// gets the file itself as a child process.
constexpr double kMiB = 1024.0 * 1024.0;

// Words of ordinary interview speech; the generator strings them into
// utterances of 5 to 40 words.
const QStringList kWords = {
    "да",        "нет",     "Спасибо",   "вопрос",     "ответ",    "я",        "вы",           "он",
    "работал",   "в",       "компании",  "с",          "2015",     "года",     "Ну,",          "ну",
    "возможно",  "никогда", "не",        "использовал", "деньги",  "служебные", "Скажите,",    "пожалуйста,",
    "когда",     "это",     "было?",     "Конечно.",   "Хорошо.",  "проверка", "полиграф",     "интервью",
    "[неразборчиво]",       "OK",        "email",      "project",  "Москва",   "документы",    "уволился",
};

// RUSAGE_SELF leaves child processes out, so jq's memory would not count here.
qint64 peakMemoryBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<qint64>(usage.ru_maxrss) * 1024; // ru_maxrss is in KiB on Linux
}

// Writes the transcript in pieces, so generating it adds little to the peak.
qint64 generateTranscript(const QString &path, qint64 targetBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    // The fixed seed makes repeated runs with the same standard library produce the same words, so
    // their timings can be compared.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> wordCount(5, 40);
    // Both bounds are inclusive, hence the size less one.
    std::uniform_int_distribution<qsizetype> word(0, kWords.size() - 1);
    QByteArray chunk = R"({"_meta":{"format":"nuv_transcript","version":1,"created":"2024-06-11T10:00:00Z"}})"
                       "\n";
    qint64 written = 0;
    double time = 0;
    // Bytes still waiting in the chunk count towards the target, the header line included. The
    // check comes before a line is added, so the file passes the target by less than one line.
    for (int line = 0; written + chunk.size() < targetBytes; ++line) {
        QString text;
        for (int i = wordCount(random); i > 0; --i)
            text += kWords.at(word(random)) + QLatin1Char(' ');
        text.chop(1);
        const double start = time;
        // Each character lasts 0.04 s: a text of 50 characters starting at 10.00 ends at 12.00,
        // where the next segment begins.
        time += 0.4 * text.size() / 10.0;
        // The words go in without JSON escaping, so kWords must hold no quotes or backslashes. A
        // percent sign followed by a digit would also be taken as a placeholder by the later arg
        // calls.
        chunk += QStringLiteral(R"({"speaker":"%1","text":"%2","start":%3,"end":%4})"
                                "\n")
                     .arg(line % 2 + 1)
                     .arg(text)
                     .arg(start, 0, 'f', 2)
                     .arg(time, 0, 'f', 2)
                     .toUtf8();
        if (chunk.size() > (1 << 20)) {
            written += file.write(chunk);
            chunk.clear();
        }
    }
    // Writes the rest that never reached 1 MiB. The file closes when the function returns, so the
    // data is flushed before the reader opens it.
    written += file.write(chunk);
    return written;
}

// The path is held by reference across the suspension, so the caller's string must outlive the
// task; main waits for it with the string in scope.
QCoro::Task<nuv::SourceTranscriptReadResult> readOnce(const QString &path)
{
    co_return co_await nuv::readSourceTranscriptFile(path);
}

// Runs jq -c . on the file with its output discarded; the time in seconds, or
// a negative value when jq is missing or fails.
double timeJq(const QString &path)
{
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    if (jq.isEmpty())
        return -1;
    QProcess process;
    // Without this, QProcess would collect jq's whole output in this process's memory.
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(jq, {QStringLiteral("-c"), QStringLiteral("."), path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double sizeMb = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 100.0;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.nuv"));
    const qint64 bytes = generateTranscript(path, static_cast<qint64>(sizeMb * kMiB));
    const double fileMb = bytes / kMiB;
    const qint64 peakBefore = peakMemoryBytes();

    QElapsedTimer timer;
    timer.start();
    const nuv::SourceTranscriptReadResult result = QCoro::waitFor(readOnce(path));
    const double readSeconds = timer.nsecsElapsed() / 1e9;
    // Read before the search and jq, so the growth since peakBefore belongs to the read. If
    // reading stays below the earlier peak, both figures are equal.
    const qint64 peakAfter = peakMemoryBytes();
    if (!result.file)
        qFatal("the generated transcript read no segments");
    // A reference into result, which must stay alive until the last use of the segments.
    const QList<nuv::TranscriptSegment> &segments = result.file->segments;

    timer.restart();
    const qsizetype hits = nuv::findTranscriptTextMatches(segments, QStringLiteral(" спасибо ")).size();
    const double searchSeconds = timer.nsecsElapsed() / 1e9;

    const double jqSeconds = timeJq(path);

    std::printf("transcript: %.1f MB, %lld segments\n", fileMb, static_cast<long long>(segments.size()));
    std::printf("readSourceTranscriptFile: %.3f s, %.1f MB/s\n", readSeconds, fileMb / readSeconds);
    if (jqSeconds >= 0)
        std::printf("jq -c . > /dev/null:      %.3f s, %.1f MB/s (reader is %.1fx as fast)\n", jqSeconds,
                    fileMb / jqSeconds, jqSeconds / readSeconds);
    else
        std::printf("jq -c . > /dev/null:      jq not available\n");
    std::printf("peak memory: %.1f MB (%.2fx the file; %.1f MB before reading)\n", peakAfter / kMiB,
                peakAfter / static_cast<double>(bytes), peakBefore / kMiB);
    std::printf("findTranscriptTextMatches: %.1f ms for one pass, %lld hits\n", searchSeconds * 1e3,
                static_cast<long long>(hits));
    return 0;
}
