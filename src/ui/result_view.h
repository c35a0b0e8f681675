#pragma once

// The report side of the document area: the streamed report rendered as
// Markdown with its remarks in a block of their own below it, in one
// scroll view, or a placeholder when there is nothing to show.
//
// A state update only marks the view stale; the rendering runs at most once
// per frame, within a time budget that counts the layout and painting of
// the frame before (MarkdownView renders its text in slices and refreshes
// the unfinished end of a growing text at a pace set by its cost), so
// neither a fast stream nor a huge report stalls the event loop. Much new
// text at once is split and presented on the pool, not in the event loop.
//
// Each presentation (text, table) has a pane of its own. The shown one is
// rendered first; once the report is complete and shown, the other is
// rendered in the background, so that switching the presentation shows a
// finished view at once. One switched to before it has drawn anything
// comes into sight with its first frame; the other stays until then.
//
// The view follows the end of the report while it grows, until the
// operator scrolls away from the end, and again once they come back to it.
// Wide tables and code make the view scroll sideways; Home, End, Page Up,
// Page Down and the arrow keys scroll it.

#include "workspace/postprocessing_screen_state.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QKeyEvent;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVariantAnimation;

namespace nuv {

class IconView;

class EmptyState;
class MarkdownDocumentView;
class MarkdownView;

// splitReportRemarks of the presented answer (the answer itself, or
// markdownTablesToParagraphs of it), kept up to date while the answer grows
// at a cost that follows the new text rather than the whole: the lines
// already searched for the remarks heading are not searched again, and the
// text presentation converts only the lines after the last one whose
// conversion can no longer change (one that belongs to no table, or a row
// of a table's body).
class PresentedReport {
public:
    void update(const QString &answer, ReportPresentation presentation);
    const QString &report() const { return report_; }
    const std::optional<QString> &remarks() const { return remarks_; }
    // The text handed to markdownTablesToParagraphs, and the text searched
    // for line breaks, so far (for tests).
    qsizetype convertedCharacters() const { return convertedCharacters_; }
    qsizetype searchedCharacters() const { return searchedCharacters_; }

private:
    void reset(ReportPresentation presentation);
    qsizetype nextLineBreak(qsizetype pos);
    void searchAnswer();
    qsizetype convertTables();
    void appendConverted(const QStringList &lines);

    bool started_ = false;
    ReportPresentation presentation_ = ReportPresentation::table;
    QString answer_;
    // Text presentation: the converted answer up to convertedFrom_ (its
    // lines joined by "\n"), and the conversion of the rest, which goes on
    // with convertedCarry_ (the header and separator of the table it
    // begins in, if any) in front of it. The scan of the lines up to
    // scannedFrom_ is in tableHead_ (the table whose body it is in) or in
    // previousLine_ (a row that may be a table's header).
    qsizetype convertedFrom_ = 0;
    QString convertedCarry_;
    qsizetype scannedFrom_ = 0;
    QString tableHead_;
    QString previousLine_;
    bool previousIsRow_ = false;
    qsizetype convertedCharacters_ = 0;
    qsizetype searchedCharacters_ = 0;
    // The answer's unfinished last line: no line break before
    // lineBreakSearchedTo_; from unfinishedFrom_ to unfinishedCheckedTo_
    // it holds a "|", and text besides white space, or not.
    qsizetype lineBreakSearchedTo_ = 0;
    qsizetype unfinishedFrom_ = -1;
    qsizetype unfinishedCheckedTo_ = 0;
    bool unfinishedHasPipe_ = false;
    bool unfinishedHasText_ = false;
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
    // The width the block's text wraps at, margins included (0: the
    // block's width).
    void setWrapWidth(int width);
    bool actionable() const { return actionable_; }
    MarkdownView *text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    IconView *icon_;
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
    ~ResultView() override;

    // Follows the state; the report is rendered from the next frame on.
    void refresh();
    // Renders everything pending for the shown presentation now, in one go.
    void renderNow();
    // Whether the shown presentation has rendering left to do.
    bool renderPending() const;
    // Whether the other presentation has rendering left to do (it is done
    // in the background once the report is complete and shown).
    bool backgroundPending() const;
    // Whether the shown presentation shows the end of the answer as it is
    // now: the report's end (maybe ahead of the text above it, which is
    // still being rendered) and the remarks.
    bool endShown() const;

    // The shown presentation's report and remarks.
    MarkdownView *reportView() const;
    ReportRemarksBlock *remarksBlock() const;
    MarkdownView *reportView(ReportPresentation presentation) const;
    EmptyState *placeholder() const { return placeholder_; }
    QScrollArea *scrollArea() const { return scroll_; }
    bool showsReport() const;
    // Whether the view keeps to the end of the report as it grows.
    bool followsEnd() const { return followsEnd_; }
    // Frames that changed what is shown, and the time all rendering took
    // (for the benchmark).
    int renders() const { return renders_; }
    qint64 renderNanoseconds() const { return renderNanoseconds_; }

    static constexpr int kFrameMs = 16;
    // The time one frame may take: rendering, plus the layout and painting
    // of the frame before, which the rendering leaves room for (at least
    // one piece is rendered in every frame).
    static constexpr qint64 kFrameBudgetNs = 10'000'000;
    // Rendering of the presentation that is not shown, in one frame.
    static constexpr qint64 kBackgroundBudgetNs = 6'000'000;
    static constexpr int kScrollToEndMs = 120;
    // New text a pane splits and presents itself when it takes the answer
    // (a piece, as a rule); a pane further behind (a long piece, a switch
    // of presentation, the other presentation) has that done on the pool
    // and goes on with what it shows meanwhile.
    static constexpr qsizetype kTakeChars = 64 * 1024;
    // The report's margins inside the scroll view, and the remarks block's.
    static constexpr int kSideMargin = 18;
    static constexpr int kRemarksMargin = 16;

signals:
    // A frame changed what is shown.
    void frameRendered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Pane;

    Pane &shownPane() const;
    Pane &otherPane() const;
    void schedule(qint64 atMs);
    void renderFrame();
    bool holdsState(const Pane &pane) const;
    bool takeState(Pane &pane, bool all = false);
    void prepare(Pane &pane, const QString &answer, PresentedReport presented);
    QCoro::Task<> prepareOnPool(ReportPresentation presentation, quint64 preparation, QString answer,
                                PresentedReport presented);
    void adopt(ReportPresentation presentation, quint64 preparation, const QString &answer,
               std::optional<PresentedReport> presented);
    void showPresented(Pane &pane);
    bool step(Pane &pane, qint64 budgetNs, qint64 nowMs, bool all);
    void finishFrame(bool changed, qint64 spentNs);
    void showPane(ReportPresentation presentation);
    void bringShownPaneIntoSight();
    void followEnd();
    void updateWrapWidths();
    void applyWrapWidth(Pane &pane);
    void fitRemarks();
    bool scrollByKey(const QKeyEvent *key);
    void revealCursor(MarkdownDocumentView *view);

    PostprocessingScreenState &state_;
    QStackedLayout *stack_;
    EmptyState *placeholder_;
    QScrollArea *scroll_;
    QWidget *content_;
    std::unique_ptr<Pane> panes_[2]; // by ReportPresentation
    ReportPresentation shownPresentation_ = ReportPresentation::table;
    QTimer *renderTimer_;
    QVariantAnimation *scrollAnimation_;
    QElapsedTimer clock_;
    quint64 preparations_ = 0; // the last preparation started on the pool
    qint64 timerDueMs_ = -1;
    qint64 nextFrameAtMs_ = 0;
    qint64 layoutNs_ = 0; // the last frame's layout
    int wrapWidth_ = 0;
    bool followsEnd_ = true;
    bool endAheadInFrame_ = false; // the shown report showed its end ahead of its body as the frame began
    bool wasGenerating_ = false;
    int renders_ = 0;
    qint64 renderNanoseconds_ = 0;
};

} // namespace nuv
