#pragma once

// Markdown of the model on screen: md4c turns GitHub-flavoured Markdown into
// HTML with raw HTML escaped (only "<br>" is kept as a line break), links are
// shown as plain underlined text, images as their alternative text, and the
// document never loads a resource.
//
// A text is rendered in units: pieces that render the same on their own as
// inside the whole text (MarkdownCutter). MarkdownView appends each unit to
// its document once, in slices of bounded time, so a long text never blocks
// the event loop; while the text still grows, its unfinished last unit is
// shown in a small document of its own below and rendered anew as it grows,
// so a refresh costs the size of that unit, not of the whole text.

#include <QList>
#include <QString>
#include <QTextBrowser>
#include <QTextLength>
#include <QWidget>

class QVBoxLayout;

namespace nuv {

// Safe HTML of a Markdown text (no <html>/<body> around it).
QString markdownToHtml(const QString &markdown);

// The first '\r' or '\n' of the text at or after pos, or -1: where the line
// at pos ends, for scans of a text line by line.
qsizetype lineBreakFrom(const QString &text, qsizetype pos);

// Where the scan of a Markdown text stands at a cut (see MarkdownCutter).
struct MarkdownScanState {
    qsizetype position = 0; // the cut
    bool lineStart = true;  // the cut is at the start of a line
    bool forced = false;    // the cut is inside a block
    bool previousBlank = false;
    bool previousHasPipe = false;
    QChar fenceChar; // '`' or '~' inside a fenced block, else null
    qsizetype fenceLength = 0;
    QString fenceOpener; // the fence's opening line with its line break
    QString tableHead;   // header and delimiter lines of the table the cut is in
};

// A piece of a Markdown text rendered on its own: text[begin, end) preceded
// by `carry`, the opening lines of the code fence or table it continues
// (empty for a piece that starts a block of its own). `forced`: the piece
// begins at a cut inside a block, so it must not be joined to the piece
// before it; `continuesTable`: it goes on with the rows of a table cut
// before it (the carried header is not shown again); `next` is the scan
// state at its end, where the next piece begins.
struct MarkdownUnit {
    qsizetype begin = 0;
    qsizetype end = 0;
    QString carry;
    bool forced = false;
    bool continuesTable = false;
    MarkdownScanState next;
};

// Where a Markdown text is cut into units. A cut falls
// - after a blank line outside a code fence that is followed by a line that
//   does not start with white space and is not a list item (everything
//   before it renders the same whatever follows), or
// - in a block longer than kUnitLimit characters (a line of a megabyte), or
//   a table longer than kTableUnitLimit (a whole report as one table): at
//   the next line boundary, where a table goes on with its header carried
//   (for the parser; the view does not show it again) and a code fence with
//   its opening line, or inside an overlong line after a run of white space
//   (or, with none in sight, after kHardLimit more characters; a text cut
//   inside a line goes on as a paragraph of its own). The limits keep a
//   piece, and the growing end shown below the finished ones, within a
//   frame's time; tables are cut sooner since laying one out costs several
//   times what text of the same length costs.
// Every cut depends only on the text before it, so a growing text is cut
// where the finished text is cut, and a streamed text ends as the same
// document as one rendering.
class MarkdownCutter {
public:
    static constexpr qsizetype kUnitLimit = 8000;
    static constexpr qsizetype kTableUnitLimit = 1500;
    static constexpr qsizetype kHardLimit = 512;

    // Appends the units of `text` that end at cuts after state.position, and
    // moves the state to the last of them. The text before state.position
    // must be the text scanned before.
    static void scan(const QString &text, MarkdownScanState &state, QList<MarkdownUnit> &units);
    // The carry of a unit that starts at a cut with this state.
    static QString carryAt(const MarkdownScanState &state);
    // Whether a unit that starts at a cut with this state goes on with the
    // rows of a table.
    static bool continuesTableAt(const MarkdownScanState &state);
};

// One document of Markdown: read-only, selectable, as tall as its content
// (it scrolls with the view that holds it), no context menu of its own, no
// resource ever loaded. Lines wrap at word boundaries only, so a table
// keeps its words whole; with a wrap width set, text wraps at that width
// and what cannot (a wide table, a long line of code) makes the view wider
// than it, for the view that holds it to scroll sideways.
class MarkdownDocumentView : public QTextBrowser {
    Q_OBJECT

public:
    enum class Look { report, remarks };

    explicit MarkdownDocumentView(Look look = Look::report, QWidget *parent = nullptr);

    // Appends the HTML of one or more units after what the document holds.
    // `continuesTable`: the HTML's first table goes on with the rows of the
    // table the document ends with (its header left out): it is joined to
    // it, with the same column widths.
    void appendHtml(const QString &html, bool continuesTable = false);
    // Shows the HTML alone; its first table takes the column widths given,
    // if any (it goes on with a table shown above it).
    void showHtml(const QString &html, const QList<QTextLength> &tableWidths = {});
    // The column widths of the table the document ends with, fixed so that
    // what goes on with that table can take them; empty when the document
    // does not end with a table.
    QList<QTextLength> fixTrailingTableWidths();
    void clearDocument();
    void setTextColor(const QColor &color);
    // Space around the document, beside its own margin.
    void setOuterMargins(const QMargins &margins);
    // The width text wraps at (0: the view's width).
    void setWrapWidth(int width);
    int wrapWidth() const { return wrapWidth_; }
    QString styleSheet() const;
    bool isEmpty() const;
    // The time spent painting since the last call (for the frame budget).
    qint64 takePaintNanoseconds();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QVariant loadResource(int type, const QUrl &name) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void updateHeight();

    Look look_;
    QTextDocument *piece_ = nullptr; // where an appended piece is built
    int height_ = 0;
    int wrapWidth_ = 0;
    int wideWidth_ = 0; // the width the content needs beyond the wrap width, or 0
    qint64 paintNs_ = 0;
};

// A Markdown text that may still be growing. The units that can no longer
// change are appended to body(); while the text grows, the rest is shown in
// tail() below it, refreshed at a pace set by what a refresh costs (at most
// kTailShare of the time, at least every kTailMaxIntervalMs), and units
// that end in between go into the body with the next refresh, in one
// append. setMarkdown only takes the text; renderStep does the rendering, a
// time budget at a time.
//
// When the body is far behind the text (more than kAheadBacklogChars, as
// when a long text arrives at once or faster than it renders), the tail
// shows the end of the text at once, from a cut about kAheadChars before
// it, while the body goes on rendering the text in between; once the body
// reaches the tail's start, the tail goes back to showing only what the
// body does not hold.
class MarkdownView : public QWidget {
    Q_OBJECT

public:
    using Look = MarkdownDocumentView::Look;

    // A refresh of the tail may take this share of the time it waits for.
    static constexpr double kTailShare = 0.015;
    // The tail is refreshed at most once a frame and at least this often.
    static constexpr int kTailMinIntervalMs = 16;
    static constexpr int kTailMaxIntervalMs = 100;
    // The text not yet in the body beyond which the tail shows the end
    // ahead of the body, and about how much of the end it then shows (a
    // screen of it; the tail moves on once it holds twice that).
    static constexpr qsizetype kAheadBacklogChars = 32000;
    static constexpr qsizetype kAheadChars = 3000;

    explicit MarkdownView(Look look = Look::report, QWidget *parent = nullptr);

    // Takes the text to show. While `growing`, the text's unfinished last
    // unit stays in the tail; otherwise all of it goes into the body. A text
    // that does not extend the part already in the body is rendered from
    // the start again.
    void setMarkdown(const QString &markdown, bool growing);
    // Renders for about `budgetNs` (at least one unit); returns whether what
    // is shown changed. `nowMs` is the caller's clock, for the tail's pace.
    bool renderStep(qint64 budgetNs, qint64 nowMs);
    // Renders everything now, the tail included.
    void renderAll();
    // The width text wraps at (0: the view's width); the tail's text is as
    // wide as the body's.
    void setWrapWidth(int width);
    qint64 takePaintNanoseconds();
    // Takes and renders the whole text at once (tests, one-off texts).
    void showMarkdown(const QString &markdown);

    // Whether rendering work is left, and in how many milliseconds from
    // `nowMs` the next step is due (-1: nothing left).
    bool pending() const;
    qint64 nextStepInMs(qint64 nowMs) const;
    // Whether the tail shows the end of the text ahead of the body, which
    // still renders the text between them.
    bool showsEndAhead() const { return ahead_.position > committed_.position; }
    // Whether the end of the text taken is shown as it is now (the body may
    // still be rendering the text before it).
    bool endShown() const;

    const QString &markdown() const { return markdown_; }
    MarkdownDocumentView *body() const { return body_; }
    MarkdownDocumentView *tail() const { return tail_; }
    // The text shown in body and tail, for tests.
    QString plainText() const;
    // Renderings begun from the start (for tests and the benchmark).
    int fullRenders() const { return fullRenders_; }
    // Tail refreshes done and the time they took (for the benchmark).
    int tailRenders() const { return tailRenders_; }
    qint64 tailRenderNanoseconds() const { return tailRenderNs_; }
    void setTextColor(const QColor &color);

private:
    bool step(qint64 budgetNs, qint64 nowMs, bool force);
    void moveAhead();
    const MarkdownScanState &tailStart() const { return showsEndAhead() ? ahead_ : committed_; }
    QString tailMarkdown() const;
    bool tailDue(qint64 nowMs, bool force) const;
    // How many of the units not yet in the body the body's next slice of
    // about `slice` characters takes, and that slice appended.
    qsizetype unitsInSlice(qsizetype slice) const;
    void appendSlice(qsizetype slice);
    // Whether the tail, ahead of the body, is inside the table the body
    // ends with.
    bool aheadInBodyTable() const;
    bool renderTail(qint64 nowMs);
    void clearTail();

    MarkdownDocumentView *body_;
    MarkdownDocumentView *tail_;
    QString markdown_;
    bool growing_ = false;
    bool started_ = false;
    bool resetBody_ = false;
    bool closed_ = false;         // the whole text is in the body
    MarkdownScanState committed_; // the body holds markdown_.left(committed_.position)
    QList<MarkdownUnit> units_;   // cut, not yet in the body
    MarkdownScanState scanned_;   // state after units_
    MarkdownScanState ahead_;     // where the tail begins while it shows the end ahead of the body
    // The tail, ahead of the body, shows its table in the columns of the
    // body's last one.
    bool tailShownInBodyTable_ = false;
    QString tailShown_;
    bool tailShownJoined_ = false; // the tail's first table is shown as part of the body's last one
    bool tailStale_ = false;       // the body took part of the tail: refresh it now
    bool tailDirty_ = false;       // the text changed since the tail was rendered
    qint64 nextTailAtMs_ = 0;
    int fullRenders_ = 0;
    int tailRenders_ = 0;
    qint64 tailRenderNs_ = 0;
};

} // namespace nuv
