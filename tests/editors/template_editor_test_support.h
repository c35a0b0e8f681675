#pragma once

// Helpers of the template wizard tests: block lists written as short specs,
// a host of the markup editor that answers from fields, and small Word
// documents on disk.

#include "base/background_work.h"
#include "base/child_process.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "editors/template_editor_state.h"
#include "editors/template_file_step.h"
#include "report/docx_exporter.h"

#include "report/docx_test_support.h"
#include "support/await_task.h"
#include "support/native_path.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace nuv::test {

// One block per spec: "p:<text>" a paragraph, "t:<a>|<b>;<c>" a table (rows
// split at ";", cells at "|"), "u:" an unsupported element.
inline DocxTemplateInspection inspectionOf(const QStringList &specs,
                                           std::optional<DocxBlockRange> results = std::nullopt,
                                           std::optional<DocxBlockRange> questions = std::nullopt)
{
    DocxTemplateInspection inspection;
    for (const QString &spec : specs) {
        const QString body = spec.mid(2);
        DocxTemplateBlock block;
        if (spec.startsWith(QStringLiteral("t:"))) {
            block.kind = DocxBlockKind::table;
            QStringList texts;
            for (const QString &row : body.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                block.rows.append(row.split(QLatin1Char('|')));
                texts += block.rows.last();
            }
            block.text = texts.join(QStringLiteral(" · "));
        } else if (spec.startsWith(QStringLiteral("u:"))) {
            block.kind = DocxBlockKind::unsupported;
        } else {
            block.kind = DocxBlockKind::paragraph;
            block.text = body;
        }
        inspection.blocks.append(block);
    }
    inspection.resultsRange = results;
    inspection.questionsRange = questions;
    return inspection;
}

// The markup editor's surroundings, answering from its fields.
class FakeEditorHost : public TemplateEditorHost, public TemplateFileStepHost {
public:
    QTemporaryDir root;
    std::deque<bool> confirmAnswers; // none left: "Отмена"
    QStringList confirmations;       // titles asked
    std::deque<std::optional<QString>> fileStepAnswers;
    QList<std::pair<std::optional<QString>, std::optional<int>>> fileSteps;
    std::optional<QString> nameProblem;
    QStringList namesChecked;
    QList<TemplateEditorResult> written; // what the save asked to write
    std::optional<QString> writeFails;   // the message of a failed write
    ReportPresentation presentation = ReportPresentation::table;
    qint64 clock = 1'760'000'000'000;
    QStringList opened;
    bool openFails = false;
    bool previewFolderFails = false;
    std::deque<std::optional<QString>> fileDialogAnswers;
    bool screen = true;

    QString path(const QString &relative) const { return root.filePath(relative); }

    QCoro::Task<bool> confirm(QString title, QString, QString) override
    {
        confirmations << title;
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> showFileStep(std::optional<QString> currentPath,
                                                     std::optional<int> currentLines) override
    {
        fileSteps.append({currentPath, currentLines});
        std::optional<QString> answer;
        if (!fileStepAnswers.empty()) {
            answer = fileStepAnswers.front();
            fileStepAnswers.pop_front();
        }
        co_return answer;
    }
    std::optional<QString> templateNameProblem(const QString &name,
                                               const std::optional<DocxTemplateInfo> &) override
    {
        namesChecked << name;
        return nameProblem;
    }
    QCoro::Task<QString> writeTemplate(QString, TemplateEditorResult result,
                                       std::optional<DocxTemplateInfo>) override
    {
        written << result;
        if (writeFails)
            throw FileSystemException(*writeFails, path("templates"));
        co_return path("templates/" + DocxTemplateService::safeTemplateFileName(result.name));
    }
    DocxTemplateService templateService() override { return DocxTemplateService(path("templates")); }
    ReportPresentation reportPresentation() override { return presentation; }
    QString previewFolder() override
    {
        if (previewFolderFails)
            throw FileSystemException(QStringLiteral("Не удалось создать папку примеров отчета."),
                                      path("preview"));
        QDir().mkpath(path("preview"));
        return nativePath(path("preview")); // as the platform's own folder is named
    }
    qint64 currentMSecsSinceEpoch() override { return clock; }
    QCoro::Task<> openDocument(QString document) override
    {
        opened << document;
        if (openFails)
            throw ProcessException(QStringLiteral("xdg-open"), {document},
                                   QStringLiteral("Не удалось открыть документ."));
        co_return;
    }
    QCoro::Task<std::optional<QString>>
    chooseDocxTemplateFile(std::function<void(const QString &message)>) override
    {
        std::optional<QString> answer;
        if (!fileDialogAnswers.empty()) {
            answer = fileDialogAnswers.front();
            fileDialogAnswers.pop_front();
        }
        co_return answer;
    }
    bool screenExists() override { return screen; }
};

// Keeps the pool of the file work busy on one thread, so that background
// work started meanwhile waits until release(): the test sees the state
// while the work is pending.
class PoolBlocker {
public:
    PoolBlocker()
        : previous_(backgroundPool().maxThreadCount())
    {
        backgroundPool().setMaxThreadCount(1);
        backgroundPool().start([this] { gate_.acquire(); });
    }
    ~PoolBlocker()
    {
        release();
        // Not waitForDone, which would end the pool's threads (see
        // backgroundPool).
        waitForBackgroundWork();
        backgroundPool().setMaxThreadCount(previous_);
    }
    void release()
    {
        if (!released_)
            gate_.release();
        released_ = true;
    }

private:
    int previous_;
    QSemaphore gate_;
    bool released_ = false;
};

inline void writeBytes(const QString &file, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

inline QByteArray readBytes(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// A plain report of paragraphs, one block each.
inline QString writeParagraphs(const QString &file, const QStringList &texts)
{
    QString body;
    for (const QString &text : texts)
        body += paragraphXml(text);
    writeWordDocument(file, body);
    return file;
}

// A report with a «Результаты» area nested in another: the second block
// (the outer area) holds "Снаружи" and the inner area "Внутри". Marked, its
// copy has two results areas.
inline QString writeNestedResultsReport(const QString &file)
{
    writeWordDocument(file, paragraphXml(QStringLiteral("Шапка"))
                                + areaXml(QStringLiteral("polygraph.results"),
                                          paragraphXml(QStringLiteral("Снаружи"))
                                              + areaXml(QStringLiteral("polygraph.results"),
                                                        paragraphXml(QStringLiteral("Внутри"))))
                                + paragraphXml(QStringLiteral("Подпись")));
    return file;
}

} // namespace nuv::test
