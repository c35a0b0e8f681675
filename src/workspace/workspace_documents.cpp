// The workspace's documents: the list of loaded transcripts with its search,
// and the actions on the shown document (copy, save as DOCX, context menu).

#include "base/background_work.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "report/report_presentation.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/postprocessing_screen_state_p.h"
#include "workspace/workspace_text.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <utility>

namespace nuv {

using namespace workspace_detail;

// ---------------------------------------------------------------------------
// The file list

void PostprocessingScreenState::rebuildSegments()
{
    segments_.clear();
    fileSegmentStarts_.clear();
    ++sourceFilesRevision_;
    // One file (the usual case, and the one with the most utterances): its
    // list is the flat list, shared rather than copied.
    if (sourceFiles_.size() == 1) {
        segments_ = sourceFiles_.first().segments;
        fileSegmentStarts_.append(0);
        return;
    }
    qsizetype total = 0;
    for (const SourceTranscriptFile &file : sourceFiles_)
        total += file.segments.size();
    segments_.reserve(total);
    for (const SourceTranscriptFile &file : sourceFiles_) {
        fileSegmentStarts_.append(segments_.size());
        segments_.append(file.segments);
    }
}

QCoro::Task<> PostprocessingScreenState::addSourcePaths(QStringList paths)
{
    Self self(this);
    // Files listed or being read by an earlier call are not read again.
    QSet<QString> known;
    for (const SourceTranscriptFile &file : sourceFiles_)
        known.insert(paths::platformPathKey(file.path));
    for (const QString &path : std::as_const(readingSourcePaths_))
        known.insert(paths::platformPathKey(path));

    QStringList toRead;
    for (const QString &path : paths) {
        if (!known.contains(paths::platformPathKey(path)))
            toRead.append(path);
    }
    if (!toRead.isEmpty()) {
        readingSourcePaths_ += toRead;
        notify();
    }

    QList<SourceTranscriptFile> files;
    QStringList warnings;
    QStringList errors;
    for (qsizetype i = 0; i < toRead.size(); ++i) {
        const QString path = toRead.at(i);
        try {
            SourceTranscriptReadResult result = co_await readSourceTranscriptFile(path);
            if (result.file)
                files.append(std::move(*result.file));
            warnings += result.warnings;
        } catch (...) {
            errors.append(cleanError(std::current_exception()));
        }
        if (!self || self->gone())
            co_return;
        readingSourcePaths_.removeOne(path);
        if (i + 1 < toRead.size())
            notify();
    }
    if (!self || self->gone())
        co_return;

    // Another call may have listed one of them while these were read.
    QSet<QString> listed;
    for (const SourceTranscriptFile &file : sourceFiles_)
        listed.insert(paths::platformPathKey(file.path));
    files.removeIf(
        [&](const SourceTranscriptFile &file) { return listed.contains(paths::platformPathKey(file.path)); });
    sourceFiles_.append(files);
    rebuildSegments();
    // The files' refusals replace the error banner; a refusal of another
    // subject that stands (the chosen template) stays beside them.
    transcriptRefusal_ = errors.isEmpty() ? std::nullopt : std::optional<QString>(errors.join(u' '));
    showRefusals();
    warningBanner_ = warnings.isEmpty() ? std::nullopt : std::optional<QString>(warnings.join(u' '));
    infoBanner_ = files.isEmpty() ? std::nullopt
                                  : std::optional<QString>(QStringLiteral("Добавлено файлов: ")
                                                           + QString::number(files.size()) + u'.');
    refreshSearchMatches();
    notify();
    scheduleCurrentFileUpdate();
    schedulePromptEstimate();
}

QCoro::Task<std::optional<QString>> PostprocessingScreenState::resolveTranscriptSourceDirectory()
{
    if (appConfig_.transcriptSourceDirectory && !trimmed(*appConfig_.transcriptSourceDirectory).isEmpty())
        co_return std::as_const(*appConfig_.transcriptSourceDirectory); // a copy: QCoro moves an lvalue
    const std::optional<QString> documents = co_await ports_.documentsDirectory();
    if (!documents)
        co_return std::nullopt;
    const QString recorder = paths::join({*documents, QStringLiteral("NUV_recorder")});
    if (QFileInfo(recorder).isDir())
        co_return recorder;
    co_return *documents;
}

QCoro::Task<> PostprocessingScreenState::addSourceFiles()
{
    Self self(this);
    QStringList chosen;
    std::exception_ptr failure;
    try {
        const std::optional<QString> folder = co_await resolveTranscriptSourceDirectory();
        if (!self || self->gone())
            co_return;
        chosen = co_await ports_.chooseTranscriptFiles(folder);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->gone())
        co_return;
    if (failure) {
        errorBanner_ = cleanError(failure);
        notify();
        co_return;
    }
    if (!chosen.isEmpty())
        co_await addSourcePaths(std::move(chosen));
}

void PostprocessingScreenState::removeSourceFile(int index)
{
    if (index < 0 || index >= sourceFiles_.size())
        return;
    sourceFiles_.removeAt(index);
    currentFileIndex_ =
        sourceFiles_.isEmpty() ? 0 : std::clamp(currentFileIndex_, 0, int(sourceFiles_.size()) - 1);
    rebuildSegments();
    refreshSearchMatches();
    notify();
    scheduleCurrentFileUpdate();
    schedulePromptEstimate();
}

void PostprocessingScreenState::moveSourceFile(int index, int step)
{
    const int target = index + step;
    if (index < 0 || index >= sourceFiles_.size() || target < 0 || target >= sourceFiles_.size())
        return;
    sourceFiles_.move(index, target);
    currentFileIndex_ = target;
    rebuildSegments();
    refreshSearchMatches();
    notify();
    // The moved file stays current: the preview brings its header into view
    // rather than working out the current file from where the rebuilt list
    // happens to stand.
    emit sourceFileRevealRequested(target);
}

void PostprocessingScreenState::clearSourceFiles()
{
    sourceFiles_.clear();
    currentFileIndex_ = 0;
    // A refusal of files stays on screen but no longer stands: the operator
    // has dealt with the list.
    transcriptRefusal_.reset();
    warningBanner_.reset();
    infoBanner_.reset();
    rebuildSegments();
    refreshSearchMatches();
    notify();
    scheduleCurrentFileUpdate();
    schedulePromptEstimate();
}

void PostprocessingScreenState::scheduleCurrentFileUpdate()
{
    if (sourceFiles_.isEmpty()) {
        if (currentFileIndex_ != 0) {
            currentFileIndex_ = 0;
            notify();
        }
        return;
    }
    emit currentFileUpdateRequested();
}

void PostprocessingScreenState::setCurrentFileIndex(int index)
{
    if (sourceFiles_.isEmpty())
        index = 0;
    if (index == currentFileIndex_)
        return;
    currentFileIndex_ = index;
    notify();
}

// ---------------------------------------------------------------------------
// Search

void PostprocessingScreenState::refreshSearchMatches()
{
    searchMatches_.clear();
    activeSearchMatch_ = -1;
    startSearch(false);
}

void PostprocessingScreenState::startSearch(bool reveal)
{
    searchStop_.request_stop();
    searchStop_ = std::stop_source();
    const quint64 serial = ++searchSerial_;
    // A search that replaces one still wanting its reveal takes the wish over.
    searchRevealPending_ = reveal || (searching_ && searchRevealPending_);
    if (trimmed(searchText_).isEmpty() || segments_.isEmpty()) {
        searching_ = false;
        searchMatches_.clear();
        activeSearchMatch_ = -1;
        searchMatchesQuery_ = searchText_;
        if (std::exchange(searchRevealPending_, false))
            scrollToActiveSearchMatch();
        return;
    }
    searching_ = true;
    runSearch(serial, segments_, searchText_, searchStop_.get_token());
}

QCoro::Task<> PostprocessingScreenState::runSearch(quint64 serial, QList<TranscriptSegment> segments,
                                                   QString query, std::stop_token stop)
{
    Self self(this);
    QList<TranscriptTextMatch> matches;
    try {
        auto finding = runInBackground([segments = std::move(segments), query, stop] {
            return findTranscriptTextMatches(segments, query, stop);
        });
        matches = co_await finding;
    } catch (...) {
        matches.clear();
    }
    if (!self || self->gone() || serial != searchSerial_)
        co_return;
    searching_ = false;
    searchMatches_ = std::move(matches);
    activeSearchMatch_ = searchMatches_.isEmpty() ? -1 : 0;
    searchMatchesQuery_ = query;
    notify();
    if (std::exchange(searchRevealPending_, false))
        scrollToActiveSearchMatch();
}

void PostprocessingScreenState::handleSearchChanged(const QString &text)
{
    searchText_ = text;
    startSearch(true);
    notify();
}

void PostprocessingScreenState::changeSearchMatch(int step)
{
    const int count = static_cast<int>(searchMatches_.size());
    if (count == 0)
        return;
    activeSearchMatch_ = ((activeSearchMatch_ + step) % count + count) % count;
    notify();
    scrollToActiveSearchMatch();
}

void PostprocessingScreenState::scrollToActiveSearchMatch()
{
    const int number = ++searchRevealRequest_;
    if (activeSearchMatch_ >= 0 && activeSearchMatch_ < searchMatches_.size())
        emit searchRevealRequested(searchMatches_.at(activeSearchMatch_).segmentIndex, number);
}

QString PostprocessingScreenState::matchCounterText() const
{
    if (searchMatches_.isEmpty())
        return QStringLiteral("0/0");
    return QString::number(activeSearchMatch_ + 1) + u'/' + QString::number(searchMatches_.size());
}

// ---------------------------------------------------------------------------
// Document actions

QString PostprocessingScreenState::presentedFinalText() const
{
    return reportPresentation_ == ReportPresentation::table ? resultText_
                                                            : markdownTablesToParagraphs(resultText_);
}

QString PostprocessingScreenState::reportOnlyFinalText() const
{
    return splitReportRemarks(presentedFinalText()).report;
}

std::optional<QString> PostprocessingScreenState::presentedRemarks() const
{
    return splitReportRemarks(presentedFinalText()).remarks;
}

bool PostprocessingScreenState::hasResult() const
{
    return resultHasText_;
}

bool PostprocessingScreenState::canCopy() const
{
    if (documentMode_ == DocumentMode::transcript)
        return hasTranscriptForGeneration();
    return hasResult();
}

QCoro::Task<> PostprocessingScreenState::copyActiveText()
{
    Self self(this);
    QString text;
    if (documentMode_ == DocumentMode::transcript) {
        // A long transcript takes a while to put together: not on this thread.
        auto composing = runInBackground([files = sourceFiles_] { return buildModelTranscript(files); });
        text = co_await composing;
        if (!self || self->gone())
            co_return;
    } else {
        text = reportOnlyFinalText();
    }
    if (trimmed(text).isEmpty())
        co_return;
    co_await ports_.setClipboardText(text);
    if (!self || self->gone())
        co_return;
    infoBanner_ = QStringLiteral("Текст скопирован.");
    errorBanner_.reset();
    notify();
}

QString PostprocessingScreenState::suggestedExportFileName(bool transcript) const
{
    return nuv::suggestedExportFileName(sourceFiles_, transcript, ports_.currentDateTime());
}

QCoro::Task<> PostprocessingScreenState::exportActiveDocument()
{
    Self self(this);
    // One document at a time: two saves to one path would share its
    // temporary file. The banner says a save is under way.
    if (exporting_)
        co_return;
    const bool transcript = documentMode_ == DocumentMode::transcript;
    // The transcript goes in word for word, the report as Markdown.
    const QList<SourceTranscriptFile> transcriptFiles =
        transcript ? sourceFiles_ : QList<SourceTranscriptFile>();
    const QString content = transcript ? QString() : trimmed(reportOnlyFinalText());
    if (transcript ? sourceFiles_.isEmpty() : content.isEmpty()) {
        errorBanner_ = transcript ? QStringLiteral("Нет стенограммы для сохранения.")
                                  : QStringLiteral("Сначала сформируйте отчет.");
        infoBanner_.reset();
        notify();
        co_return;
    }
    // What is written is fixed now: the template, the profile's questions.
    const QString fileName = suggestedExportFileName(transcript);
    const std::optional<DocxTemplateInfo> templateInfo = transcript ? std::nullopt : selectedTemplate_;
    const QString questions = selectedProfile_ ? renderReportTopicsBlock(*selectedProfile_) : QString();

    std::optional<QString> path;
    std::exception_ptr failure;
    exporting_ = true;
    try {
        path = co_await ports_.chooseDocxSavePath(appConfig_.resultsRoot, fileName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->gone())
        co_return;
    if (failure || !path)
        exporting_ = false;
    if (failure) {
        errorBanner_ = cleanError(failure);
        infoBanner_.reset();
        notify();
        co_return;
    }
    if (!path)
        co_return;

    const QString target = *path;
    const QString targetKey = paths::platformPathKey(target);
    // The save is not made, for a reason about the target file.
    const auto refuseSave = [this, &target](const QString &reason) {
        exporting_ = false;
        errorBanner_ = QStringLiteral("Не удалось сохранить DOCX: ")
                       + cleanError(FileSystemException(QString(), target, reason));
        infoBanner_.reset();
        notify();
    };
    if (docxTargetsWritten_.contains(targetKey)) {
        // An earlier save of this file, given up after its limit, still
        // waits on the file system: the two would share its temporary file.
        refuseSave(QStringLiteral("предыдущая запись в этот файл ещё не завершилась"));
        co_return;
    }

    infoBanner_ = transcript ? QStringLiteral("Сохраняем стенограмму Word...")
                             : QStringLiteral("Сохраняем отчет Word...");
    errorBanner_.reset();
    notify();
    // Written on the file work's pool: a long transcript or report takes a
    // while, and the window stays live with the banner showing. A write that
    // the file system holds up beyond the limit is given up (see below).
    std::stop_source stop;
    docxTargetsWritten_.insert(targetKey);
    auto writing = runWriteInBackground(
        [exporter = docxExporter_, service = templateService_, transcript, files = transcriptFiles, content,
         questions, templateInfo, target, stop = stop.get_token()] {
            try {
                if (transcript)
                    exporter.exportParagraphs(QStringLiteral("Стенограмма"),
                                              buildTranscriptExportParagraphs(files), target, stop);
                else if (!templateInfo)
                    exporter.exportMarkdown(QStringLiteral("Отчет"), content, target, stop);
                else
                    service.exportWithTemplate(target, questions, content, templateInfo->path, stop);
            } catch (const FileSystemException &error) {
                // After "Не удалось сохранить DOCX: " the file and the system's
                // reason say the rest.
                throw FileSystemException(QString(), error.path(), error.osError());
            }
        },
        target);
    const std::chrono::milliseconds limit = timings_.docxSaveLimit;
    auto ending = writing.endedWithin(limit);
    const bool ended = co_await ending;
    if (!self || self->gone())
        co_return;
    // Still under way after the limit, the file system no longer answers (a
    // stalled share, a FIFO): the write is given up. Called off at its next
    // step, it never takes the place of the file; the end of the program
    // does not wait for it; the operator may save again, elsewhere. A write
    // that ended just as the limit passed counts as ended.
    if (!ended && writing.abandon()) {
        stop.request_stop();
        const qint64 seconds = (limit.count() + 999) / 1000;
        refuseSave(QStringLiteral("запись не завершилась за %1 с").arg(seconds));
        // Its end, whenever it comes, only frees the file for another save:
        // the operator has been told.
        [](Self self, BackgroundWork<void> abandoned, QString key) -> QCoro::Task<> {
            try {
                co_await abandoned;
            } catch (...) {
            }
            if (self && !self->gone())
                self->docxTargetsWritten_.remove(key);
        }(self, writing, targetKey);
        co_return;
    }
    docxTargetsWritten_.remove(targetKey);
    try {
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->gone())
        co_return;
    exporting_ = false;
    if (failure) {
        errorBanner_ = QStringLiteral("Не удалось сохранить DOCX: ") + cleanError(failure);
        infoBanner_.reset();
    } else {
        infoBanner_ =
            (transcript ? QStringLiteral("Стенограмма сохранена: ") : QStringLiteral("Отчет сохранен: "))
            + target;
        errorBanner_.reset();
    }
    notify();
}

QList<DocumentMenuItem> PostprocessingScreenState::documentMenuItems() const
{
    const bool transcript = documentMode_ == DocumentMode::transcript;
    QList<DocumentMenuItem> items;
    items.append(
        {DocumentMenuAction::copy,
         transcript ? QStringLiteral("Скопировать текст") : QStringLiteral("Скопировать итоговый отчет"),
         transcript ? hasTranscriptForGeneration() : hasResult()});
    items.append({DocumentMenuAction::exportDocument, QStringLiteral("Сохранить как..."), true});
    if (transcript)
        items.append({DocumentMenuAction::showResult, QStringLiteral("Показать результат"),
                      hasResult() || generating_});
    else
        items.append({DocumentMenuAction::showTranscript, QStringLiteral("Показать стенограмму"), true});
    items.append({DocumentMenuAction::clearFiles, QStringLiteral("Убрать все файлы"),
                  transcript && !sourceFiles_.isEmpty()});
    return items;
}

QCoro::Task<> PostprocessingScreenState::runDocumentMenuAction(DocumentMenuAction action)
{
    switch (action) {
    case DocumentMenuAction::copy:
        co_await copyActiveText();
        break;
    case DocumentMenuAction::exportDocument:
        co_await exportActiveDocument();
        break;
    case DocumentMenuAction::showResult:
        setDocumentMode(DocumentMode::result);
        break;
    case DocumentMenuAction::showTranscript:
        setDocumentMode(DocumentMode::transcript);
        break;
    case DocumentMenuAction::clearFiles:
        clearSourceFiles();
        break;
    }
}

} // namespace nuv
