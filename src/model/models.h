#pragma once

#include "base/app_json.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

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

// Reads a .nuv transcript on the file work's pool (base/background_work.h),
// so a large file keeps no event loop waiting. Throws FormatException for a
// wrong extension, a missing or unsupported header, and FileSystemException
// when the file cannot be opened or read or is not valid UTF-8. Broken lines
// after the header only add to the warning.
QCoro::Task<SourceTranscriptReadResult> readSourceTranscriptFile(QString path);

// The work of readSourceTranscriptFile, done at once on the calling thread.
// The file is read a piece at a time; the segments keep only the room their
// texts need, and equal speaker labels share one text.
SourceTranscriptReadResult readSourceTranscriptFileNow(const QString &path);

// Every non-overlapping occurrence of the trimmed query in the segment texts,
// compared in lower case; by segment, then by offset. An empty query finds
// nothing. A stop request ends the search early with the hits found so far
// (for a caller that no longer wants them).
QList<TranscriptTextMatch> findTranscriptTextMatches(const QList<TranscriptSegment> &segments,
                                                     const QString &query, std::stop_token stop = {});

// ---------------------------------------------------------------------------
// Processing profiles (JSON files, version 2, in processingProfilesDirectory)

// One check topic: its wording and an optional annotation.
struct ProcessingTopic {
    QString name;
    QString note{}; // empty when there is none

    // {"name", "note"}, both trimmed.
    OrderedJson toJson() const;

    bool operator==(const ProcessingTopic &other) const = default;
};

// A named, ordered list of check topics.
struct ProcessingProfile {
    QString path;                    // the profile's file, normalised
    QString name;                    // as read; trimmed only when written
    QList<ProcessingTopic> topics{}; // in file order, blank ones included

    // Builds the profile from a decoded file. Throws FormatException
    // "Неподдерживаемая схема профиля." when the version is not 2 or there is
    // no topic list, "Некорректная тема профиля." when a topic is not an
    // object. Names and notes are taken as text and not trimmed.
    static ProcessingProfile fromJson(const QString &filePath, const OrderedJson &json);

    // {"version": 2, "name", "topics"}, names and notes trimmed.
    OrderedJson toJson() const;

    // A name and at least one named topic (after trimming).
    bool isComplete() const;

    bool operator==(const ProcessingProfile &other) const = default;
};

// Reads a profile file. Text that is not a JSON object counts as
// "Неподдерживаемая схема профиля." (FormatException); a file that cannot be
// read or decoded as UTF-8 throws FileSystemException.
ProcessingProfile readProcessingProfileFile(const QString &path);

// Writes the profile's JSON to path atomically (the old file or the new one,
// never a torn one). Throws FileSystemException.
void writeProcessingProfileFile(const QString &path, const ProcessingProfile &profile);

// The file name for a profile name: forbidden characters and runs of white
// space become one "_", lower case, ".json" appended; never a Windows device
// name.
QString safeProfileFileName(const QString &profileName);

// The topic block inserted into the system prompt: each named topic with its
// annotation, separated by blank lines.
QString renderTopicsBlock(const ProcessingProfile &profile);

// The topic list for a report template: the topic names as Markdown
// paragraphs, without annotations.
QString renderReportTopicsBlock(const ProcessingProfile &profile);

} // namespace nuv
