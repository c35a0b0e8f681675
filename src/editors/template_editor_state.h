#pragma once

// The markup editor of a report template, without a widget: the areas the
// operator marks on the document's blocks («Результаты», exactly one, and
// the optional «Вопросы»), the steps of the wizard, the texts of its
// banners, cards and markers, the save with its checks and the sample
// report. The dialog shows these after every changed() and forwards taps.
//
// Blocks are indexed from 0; the texts call them lines and number them from
// 1. An area is a DocxBlockRange: end >= start replaces blocks start..end,
// end == start - 1 is an insertion point above block start. A start without
// an end is an area whose last line is still to be chosen; it counts as an
// insertion point above its start.

#include "editors/template_file_step.h"
#include "editors/template_files.h"
#include "report/docx_template.h"
#include "workspace/postprocessing_screen_state.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace nuv {

enum class TemplateArea { results, questions };

// What the editor asks of the wizard around it.
class TemplateEditorHost {
public:
    virtual ~TemplateEditorHost() = default;

    // The confirmation before a destructive step; true for the action.
    virtual QCoro::Task<bool> confirm(QString title, QString text, QString actionWord) = 0;
    // The file step over the editor's document: the chosen document, or
    // none when cancelled.
    virtual QCoro::Task<std::optional<QString>> showFileStep(std::optional<QString> currentPath,
                                                             std::optional<int> currentLines) = 0;
    // Why the template cannot be saved under this name, or none; asked
    // before the editor closes, so a refusal keeps the markup.
    virtual std::optional<QString> templateNameProblem(const QString &name,
                                                       const std::optional<DocxTemplateInfo> &existing) = 0;
    // Writes the marked template into the templates folder and returns its
    // path; throws when that fails. Runs while the editor is still open, so
    // a failure keeps the markup.
    virtual QCoro::Task<QString> writeTemplate(QString sourcePath, TemplateEditorResult result,
                                               std::optional<DocxTemplateInfo> existing) = 0;

    // The sample report: the template service, the presentation chosen in
    // the workspace, the private folder (created; throws when it cannot be
    // had), the clock and the document opener.
    virtual DocxTemplateService templateService() = 0;
    virtual ReportPresentation reportPresentation() = 0;
    virtual QString previewFolder() = 0;
    virtual qint64 currentMSecsSinceEpoch() = 0;
    virtual QCoro::Task<> openDocument(QString path) = 0;
};

// One chip of the step bar.
struct TemplateEditorChip {
    QString label;
    int number = 0; // 0 "Файл", 1 "Результаты", 2 "Вопросы", 3 "Сохранение"
    bool reachable = false;
    bool done = false;
    bool current = false;

    bool operator==(const TemplateEditorChip &) const = default;
};

// One marker bar of the preview, above or below its block.
struct TemplateAreaMarker {
    QString label;
    TemplateArea area = TemplateArea::results;

    bool operator==(const TemplateAreaMarker &) const = default;
};

// The banner of an area on its step: the main text, and the note shown
// under it (only for a complete area).
struct TemplateAreaBanner {
    QString text;
    std::optional<QString> note;
};

// A summary card of the save step.
struct TemplateAreaCard {
    QString title;
    QString value;
    std::optional<QString> snippet;
    std::optional<QString> warning;
};

struct TemplateEditorSetup {
    QString sourcePath;
    DocxTemplateInspection inspection;
    QString name;
    // The template being edited; none for a new one.
    std::optional<DocxTemplateInfo> existing;
};

class TemplateEditorState : public QObject {
    Q_OBJECT

public:
    TemplateEditorState(TemplateEditorHost &host, TemplateEditorSetup setup, QObject *parent = nullptr);
    ~TemplateEditorState() override;

    // ---- State -------------------------------------------------------------

    const QString &sourcePath() const { return sourcePath_; }
    const QList<DocxTemplateBlock> &blocks() const { return blocks_; }
    int blockCount() const { return static_cast<int>(blocks_.size()); }
    const std::optional<DocxTemplateInfo> &existing() const { return existing_; }
    const QString &name() const { return name_; }
    // The name field; the dialog is not rebuilt while the operator types.
    void setName(const QString &name) { name_ = name; }

    std::optional<int> resultsStart() const { return resultsStart_; }
    std::optional<int> resultsEnd() const { return resultsEnd_; }
    std::optional<int> questionsStart() const { return questionsStart_; }
    std::optional<int> questionsEnd() const { return questionsEnd_; }
    bool questionsEnabled() const { return questionsEnabled_; }
    bool questionsDecided() const { return questionsDecided_; }
    // 1 «Результаты», 2 «Вопросы», 3 «Сохранение».
    int step() const { return step_; }
    // Another document chosen through the file step: the editor closes and
    // the wizard starts over on it.
    const std::optional<QString> &replacementPath() const { return replacementPath_; }
    bool previewBusy() const { return previewBusy_; }
    const std::optional<QString> &errorText() const { return errorText_; }
    const std::optional<QString> &noteText() const { return noteText_; }
    // Set by a successful save, just before closeRequested(): what was
    // saved and the path of the written template.
    const std::optional<TemplateEditorResult> &result() const { return result_; }
    const std::optional<QString> &savedPath() const { return savedPath_; }
    // The template is being written; the editor stays open meanwhile.
    bool saving() const { return saving_; }

    // ---- Derived values ------------------------------------------------------

    std::optional<DocxBlockRange> effectiveResults() const;
    std::optional<DocxBlockRange> effectiveQuestions() const;
    std::optional<DocxBlockRange> effectiveArea(TemplateArea area) const;
    bool rangeHasText(const DocxBlockRange &range) const;
    bool containsUnsupported(const DocxBlockRange &range) const;
    static QString areaModeLabel(const DocxBlockRange &range);
    std::optional<QString> areaNote(const DocxBlockRange &range) const;
    QString snippet(const DocxBlockRange &range) const;

    // "<file name> · <n> строк" for the header.
    QString headerNote() const;
    QList<TemplateEditorChip> chips() const;
    // The banner of the area on its step (steps 1 and 2).
    TemplateAreaBanner areaBanner(TemplateArea area) const;
    // The summary cards of the save step: «Вопросы», then «Результаты».
    TemplateAreaCard areaCard(TemplateArea area) const;
    bool canGoNext() const;
    // Whether the preview is shown on the current step.
    bool showsPreview() const;

    // The preview's view of block i: the area whose tint it takes (results
    // before questions), whether a tap marks it, and its marker bars.
    std::optional<TemplateArea> tintOf(int index) const;
    bool isTappable(int index) const;
    QList<TemplateAreaMarker> markersAbove(int index) const;
    QList<TemplateAreaMarker> markersBelow(int index) const;

    // ---- Operations -----------------------------------------------------------

    // A tap on block i of the preview.
    void clickLine(int index);
    void resetResults();
    void resetQuestions();
    void resetArea(TemplateArea area);
    // A tap on chip 1..3 (chip 0, "Файл", restarts at the file step).
    void goToStep(int number);
    QCoro::Task<> tapChip(int number);
    // "Далее" on steps 1 and 2.
    void next();
    // "Назад": the file step on step 1, else the step before.
    QCoro::Task<> back();
    // "Добавить" (clears the error line) and "Добавить область" on step 2.
    void addQuestionsArea(bool clearError);
    QCoro::Task<> restartAtFileStep();
    // The first reason the template cannot be saved yet, or none: the name,
    // the areas that must be marked, and the rules the marking of the file
    // follows (areas within the document, not overlapping, free of elements
    // that cannot be replaced), so that nothing the writing would refuse is
    // found only after the editor has closed.
    std::optional<QString> validateForSave() const;
    // "Сохранить шаблон": the checks of validateForSave and of the name,
    // then the writing through the host, with the editor open. A refusal or
    // a failed write becomes the error line and the editor stays open with
    // its markup; a written template is recorded and closeRequested()
    // follows.
    QCoro::Task<> save();
    // "Посмотреть в документе": writes the sample report and opens it.
    QCoro::Task<> createAndOpenPreview();

signals:
    void changed();
    // The dialog should close (after a save or a restart on another file).
    void closeRequested();

private:
    void notify() { emit changed(); }
    void clearLines();
    void markArea(std::optional<int> &start, std::optional<int> &end,
                  const std::optional<DocxBlockRange> &other, int index);

    TemplateEditorHost &host_;
    QString sourcePath_;
    QList<DocxTemplateBlock> blocks_;
    std::optional<DocxTemplateInfo> existing_;
    QString name_;
    std::optional<int> resultsStart_;
    std::optional<int> resultsEnd_;
    std::optional<int> questionsStart_;
    std::optional<int> questionsEnd_;
    bool questionsEnabled_ = false;
    bool questionsDecided_ = false;
    int step_ = 1;
    std::optional<QString> replacementPath_;
    bool previewBusy_ = false;
    std::optional<QString> errorText_;
    std::optional<QString> noteText_;
    std::optional<TemplateEditorResult> result_;
    std::optional<QString> savedPath_;
    bool saving_ = false;
};

} // namespace nuv
