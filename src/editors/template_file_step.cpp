/*
 * Lets the operator pick a Word document and reads it off the calling thread. pick() is one
 * coroutine: the host's dialog, inspectDocument() in the background, then the path, line count and
 * document are replaced together before changed(). The labels are built from that path and count.
 */
#include "template_file_step.h"

#include "base/background_work.h"
#include "base/path_rules.h"
#include "workspace/workspace_text.h"

#include <QFileInfo>
#include <QPointer>

namespace nuv {

bool InspectedDocument::stillCurrent() const
{
    // A new QFileInfo looks at the disk now, so a deleted file fails isFile(); a rewrite of equal
    // length shows only in the time.
    const QFileInfo file(path);
    return file.isFile() && file.size() == size && file.lastModified() == modified;
}

InspectedDocument inspectDocument(const DocxTemplateService &service, const QString &path)
{
    const QFileInfo file(path);
    // Size and time are taken before inspect(): a write during the reading then makes
    // stillCurrent() false instead of passing old content as current.
    InspectedDocument document{path, file.size(), file.lastModified(), {}};
    document.inspection = service.inspect(path);
    return document;
}

TemplateFileStep::TemplateFileStep(TemplateFileStepHost &host, std::optional<QString> currentPath,
                                   std::optional<int> currentLines, QObject *parent)
    : QObject(parent)
    , host_(host)
    , currentPath_(std::move(currentPath))
    , currentLines_(currentLines)
{
}

QString TemplateFileStep::documentLabel() const
{
    if (!currentPath_)
        return {};
    return paths::basename(*currentPath_) + QStringLiteral(" · ")
           + linesCountLabel(currentLines_.value_or(0));
}

QString TemplateFileStep::headerNote() const
{
    return currentPath_ ? documentLabel() : QStringLiteral("файл не выбран");
}

QCoro::Task<> TemplateFileStep::pick()
{
    if (reading_)
        co_return;
    // The step may be destroyed while the coroutine is suspended, so self is checked after each
    // co_await before a member is touched.
    QPointer<TemplateFileStep> self(this);
    std::optional<QString> chosen;
    try {
        // Named: a lambda made inside the co_await would be destroyed twice
        // by GCC 12.
        const std::function<void(const QString &)> notice = [self](const QString &message) {
            if (!self)
                return;
            self->errorText_ = message;
            emit self->changed();
        };
        chosen = co_await host_.chooseDocxTemplateFile(notice);
    } catch (...) {
        if (self) {
            errorText_ = cleanError(std::current_exception());
            emit changed();
        }
        co_return;
    }
    // self comes first because host_ is a member. Cancelling keeps the earlier document.
    if (!self || !chosen || !host_.screenExists())
        co_return;
    reading_ = true;
    errorText_.reset();
    emit changed();
    std::optional<InspectedDocument> document;
    try {
        // The captures are evaluated here, so the background work uses neither this nor host_.
        auto work = [service = host_.templateService(), path = *chosen] {
            return inspectDocument(service, path);
        };
        auto reading = runInBackground(std::move(work));
        document = co_await reading;
    } catch (...) {
        if (!self)
            co_return;
        // No return here: document stays empty, and the code below clears reading_ and drops the
        // earlier choice.
        errorText_ = cleanError(std::current_exception());
    }
    if (!self)
        co_return;
    reading_ = false;
    // Nothing to mark in it: the editor would show an empty page whose
    // "Далее" never opens.
    if (document && document->inspection.blocks.isEmpty()) {
        document.reset();
        errorText_ = QString::fromUtf16(kNoLinesToMark);
    }
    if (document) {
        currentPath_ = chosen;
        currentLines_ = static_cast<int>(document->inspection.blocks.size());
    } else {
        currentPath_.reset();
        currentLines_.reset();
    }
    document_ = std::move(document);
    emit changed();
}

} // namespace nuv
