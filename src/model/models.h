#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuv {

// ---------------------------------------------------------------------------
// Transcripts (.nuv files: JSON Lines with a "_meta" header line)

// One utterance of a transcript.
struct TranscriptSegment {
    QString speaker;        // label as written, trimmed; "0" when none
    QString text;           // trimmed, never empty
    qsizetype lineNumber{}; // 1-based physical line of the file

    // True for the marker of an unintelligible utterance.
    bool isUnclear() const;

    bool operator==(const TranscriptSegment &other) const = default;
};

// One loaded transcript.
struct SourceTranscriptFile {
    QString path; // normalised
    QString format = QStringLiteral("NUV");
    QList<TranscriptSegment> segments;

    // The number of utterances (not of physical lines).
    qsizetype lineCount() const { return segments.size(); }

    // A copy with new segment records; line numbers stay those of the file.
    SourceTranscriptFile reindexed() const;

    bool operator==(const SourceTranscriptFile &other) const = default;
};

struct SourceTranscriptReadResult {
    std::optional<SourceTranscriptFile> file; // none when no utterance was read
    QStringList warnings;                     // zero or one warning
};

// One search hit. Offsets count UTF-16 code units of the lower-cased segment
// text; end is exclusive.
struct TranscriptTextMatch {
    qsizetype segmentIndex{};
    qsizetype start{};
    qsizetype end{};

    bool operator==(const TranscriptTextMatch &other) const = default;
};

// Reads a .nuv transcript. Throws FormatException for a wrong extension, a
// missing or unsupported header, and FileSystemException when the file cannot
// be opened or read or is not valid UTF-8. Broken lines after the header only
// add to the warning.
QCoro::Task<SourceTranscriptReadResult> readSourceTranscriptFile(QString path);

// The work of readSourceTranscriptFile, done at once.
SourceTranscriptReadResult readSourceTranscriptFileNow(const QString &path);

// Every non-overlapping occurrence of the trimmed query in the segment texts,
// compared in lower case; by segment, then by offset. An empty query finds
// nothing.
QList<TranscriptTextMatch> findTranscriptTextMatches(const QList<TranscriptSegment> &segments,
                                                     const QString &query);

} // namespace nuv
