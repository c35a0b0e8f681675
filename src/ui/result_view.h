#pragma once

// The report side of the document area: the streamed report rendered as
// Markdown with its remarks in a block of their own below it, in one
// vertical scroll view, or a placeholder when there is nothing to show.
//
// A state update only marks the view stale; the rendering runs at most once
// per frame, for a bounded time (MarkdownView renders its text in slices and
// refreshes the unfinished end of a growing text at a pace set by its cost),
// so neither a fast stream nor a huge report stalls the event loop.

#include "workspace/postprocessing_screen_state.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVariantAnimation;

namespace nuv {

class EmptyState;
class MarkdownView;

// splitReportRemarks of the presented answer (the answer itself, or
// markdownTablesToParagraphs of it), kept up to date while the answer grows
// at a cost that follows the new text rather than the whole: the lines
// already searched for the remarks heading are not searched again, and the
// text presentation converts only the lines after the last one that cannot
// belong to a table.
class PresentedReport {
public:
    void update(const QString &answer, ReportPresentation presentation);
    const QString &report() const { return report_; }
    const std::optional<QString> &remarks() const { return remarks_; }

private:
    void reset(ReportPresentation presentation);
    void searchAnswer();
    void convertTables();
    void appendConverted(const QStringList &lines);

    bool started_ = false;
    ReportPresentation presentation_ = ReportPresentation::table;
    QString answer_;
    // Text presentation: the converted answer up to convertedFrom_ (its
    // lines joined by "\n"), and the conversion of the rest.
    qsizetype convertedFrom_ = 0;
    qsizetype scannedFrom_ = 0;
    QString converted_;
    bool convertedAny_ = false; // converted_ holds at least one line (maybe empty)
    bool convertedLastLineEmpty_ = false;
    QString presented_;
    qsizetype volatileFrom_ = 0; // presented_ before this holds only lines searched already
    // The remarks heading: the lines before searchedTo_ hold none; once
    // found in the part that no longer changes, its line is
    // [headingBegin_, headingNext_).
    qsizetype searchedTo_ = 0;
    qsizetype headingBegin_ = -1;
    qsizetype headingNext_ = -1;
    QString reportBeforeHeading_;
    QString report_;
    std::optional<QString> remarks_;
};

// The remarks split off the report: amber with a warning mark when they
// call for attention, beige with a check mark otherwise.
class ReportRemarksBlock : public QFrame {
    Q_OBJECT

public:
    explicit ReportRemarksBlock(QWidget *parent = nullptr);
    void setRemarks(const QString &remarks, bool growing = false);
    bool actionable() const { return actionable_; }
    MarkdownView *text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *icon_;
    QLabel *title_;
    MarkdownView *text_;
    QString remarks_;
    bool actionable_ = false;
    bool styled_ = false;
};

class ResultView : public QWidget {
    Q_OBJECT

public:
    explicit ResultView(PostprocessingScreenState &state, QWidget *parent = nullptr);

    // Follows the state; the report is rendered from the next frame on.
    void refresh();
    // Renders everything pending now, in one go.
    void renderNow();
    bool renderPending() const;

    MarkdownView *reportView() const { return report_; }
    ReportRemarksBlock *remarksBlock() const { return remarks_; }
    EmptyState *placeholder() const { return placeholder_; }
    QScrollArea *scrollArea() const { return scroll_; }
    bool showsReport() const;
    // Frames that changed what is shown, and the time all rendering took
    // (for the benchmark).
    int renders() const { return renders_; }
    qint64 renderNanoseconds() const { return renderNanoseconds_; }

    static constexpr int kFrameMs = 16;
    // Rendering done in one frame before the rest waits for the next.
    static constexpr qint64 kFrameBudgetNs = 8'000'000;
    static constexpr int kScrollToEndMs = 120;

signals:
    // A frame changed what is shown.
    void frameRendered();

private:
    void schedule(qint64 atMs);
    void renderFrame();
    void takeState();
    bool step(qint64 budgetNs, qint64 nowMs, bool all);
    void finishFrame(bool changed, qint64 spentNs);
    void scrollToEnd();

    PostprocessingScreenState &state_;
    QStackedLayout *stack_;
    EmptyState *placeholder_;
    QScrollArea *scroll_;
    QWidget *content_;
    MarkdownView *report_;
    ReportRemarksBlock *remarks_;
    QTimer *renderTimer_;
    QVariantAnimation *scrollAnimation_;
    QElapsedTimer clock_;
    qint64 timerDueMs_ = -1;
    qint64 nextFrameAtMs_ = 0;
    bool dirty_ = false;
    bool scrollToEndPending_ = false;
    PresentedReport presented_;
    QString renderedText_;
    int renderedPresentation_ = -1;
    bool renderedGrowing_ = false;
    int renders_ = 0;
    qint64 renderNanoseconds_ = 0;
};

} // namespace nuv
