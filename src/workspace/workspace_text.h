#pragma once

// Texts and small rules of the workspace that need no state: the user text of
// a failure, speaker names, Russian plural forms, token numbers, the request's
// system prompt with its style block and the suggested names and paragraphs of
// exported documents.

#include "model/models.h"
#include "report/docx_exporter.h"
#include "report/docx_template.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>

namespace nuv {

// The user text of a failure: its text form with the first "FormatException: ",
// then "FileSystemException: ", then "Exception: " removed where each stands as
// a word of its own (at the start or after a non-letter), so a format or
// file-system error shows its message alone while "ProcessException: ..."
// keeps its prefix.
QString cleanErrorText(const QString &textForm);
QString cleanError(const std::exception &error);
QString cleanError(const std::exception_ptr &error);

// What the workspace is busy with, as the state and the top bar write it.
inline const QString kConnectingActivity = QStringLiteral("Подключаем LLM…");
inline const QString kGeneratingActivity = QStringLiteral("Формируем отчет…");

// The longest the stop of an owned local server takes (a polite end, then a
// forced one after the manager's waits), as the operator is told.
inline constexpr std::chrono::seconds kLocalServerStopLimit{5};
// "Остановка локальной модели… Не более 5 секунд".
QString localServerStoppingActivity();
// " Не удалось остановить локальный сервер за 5 секунд.", appended to the
// message of a failed start.
QString localServerStopFailedSuffix();
// "LLM выключена, но локальный сервер не завершился за 5 секунд."
QString localServerNotStoppedStatus();

// One of three Russian forms for a count: `one` when n % 10 == 1 and
// n % 100 != 11, `few` when n % 10 is 2..4 and n % 100 is not 12..14,
// `many` otherwise.
QString russianPlural(qint64 n, const QString &one, const QString &few, const QString &many);

// "<n> строка" / "строки" / "строк".
QString linesCountLabel(qint64 n);
// "Стенограмма", "Стенограмма (1)", "Стенограммы (n)" or "Стенограмм (n)".
QString transcriptTabLabel(qint64 n);
// "Интервьюер", "Собеседник", "Не определён" or "Спикер <label>".
QString speakerLabel(const QString &label);
// The trimmed label is empty or "0" (looked at in place, without a copy).
bool isUndeterminedSpeaker(QStringView label);

// Digits in groups of three separated by a blank: 49152 -> "49 152".
QString formatTokens(qint64 n);
// "токен", "токена" or "токенов" for the count.
QString tokensWord(qint64 n);
// Characters to tokens: divided by 2.7, rounded to whole hundreds (halves
// away from zero).
qint64 roundTokens(qint64 characters);

// The fixed system prompt with its one "@TOPICS@" line.
const QString &systemPromptTemplate();
inline constexpr char16_t kTopicsPlaceholder[] = u"@TOPICS@";
// The prompt with every placeholder replaced by the topic block.
QString buildSystemPrompt(const QString &topicsBlock);
// Longest style sample taken from a template, in UTF-16 code units.
inline constexpr qsizetype kStyleSampleLimit = 4000;
// The style sample of a template's results text: trimmed, cut to the limit.
QString styleSampleOf(const QString &resultsText);
// The block appended to the system prompt for a non-empty sample, beginning
// with a line break.
QString styleBlock(const QString &sample);
// What the estimate counts for a sample: the block without its leading line
// break, or 0 for an empty sample.
qsizetype styleBlockChars(const QString &sample);

// The user message: each segment's speaker, a blank and its text on a line
// of its own, trimmed; all files in order; no line break at the end.
QString buildModelTranscript(const QList<SourceTranscriptFile> &files);
// The length of buildModelTranscript(files), worked out without building it.
qsizetype modelTranscriptLength(const QList<SourceTranscriptFile> &files);

// The transcript for the DOCX export, word for word: the heading
// "Стенограмма"; with two or more files, each file's name as a heading of
// the second level; every utterance a paragraph of its own, in a file with
// speakers led by the speaker's display name and a colon in bold. Texts are
// not Markdown: a record keeps every character as it was said.
QList<LiteralParagraph> buildTranscriptExportParagraphs(const QList<SourceTranscriptFile> &files);

// The save dialog's suggestion: "<base>_стенограмма.docx" / "<base>_отчет.docx"
// for one loaded file, else "Стенограмма_" / "Отчет_" with the local date
// and time, made safe for Windows.
QString suggestedExportFileName(const QList<SourceTranscriptFile> &files, bool transcript,
                                const QDateTime &localNow);

// Remarks that call for attention: not empty and not just "Замечаний нет".
bool hasActionableRemarks(const QString &remarks);

// The banner's words for a chosen template that cannot be read: which one
// and why, and the template used instead (none: no sentence for it).
// "Не удалось прочитать выбранный шаблон «акт»: некорректный XML основного
// документа. Используется базовый шаблон «base_template»."
QString unreadableTemplateNotice(const QString &templatePath, const QString &reason,
                                 const std::optional<DocxTemplateInfo> &standIn);

} // namespace nuv
