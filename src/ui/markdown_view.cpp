#include "ui/markdown_view.h"

#include "ui/app_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextTable>
#include <QVBoxLayout>

#include <md4c-html.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace nuv {

namespace {

// Stands for a line break the model wrote as "<br>" while md4c, which
// escapes every other tag, renders the text.
constexpr char16_t kBreakMark = 0xE000;

// Units joined into one rendering while the view renders a time slice at a
// time: big enough that the cost of each append stays small beside the
// rendering itself, small enough for a slice.
constexpr qsizetype kSliceChars = 2000;

void appendOutput(const MD_CHAR *text, MD_SIZE size, void *userdata)
{
    static_cast<QByteArray *>(userdata)->append(text, qsizetype(size));
}

bool isBlankLine(QStringView line)
{
    for (QChar c : line) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

bool isInlineSpace(QChar c)
{
    return c == u' ' || c == u'\t';
}

// A fence line: up to three blanks, then three or more '`' or '~'.
bool fenceOf(QStringView line, QChar &fenceChar, qsizetype &length)
{
    qsizetype i = 0;
    while (i < line.size() && i < 3 && line[i] == u' ')
        ++i;
    if (i >= line.size() || (line[i] != u'`' && line[i] != u'~'))
        return false;
    const QChar c = line[i];
    qsizetype n = 0;
    while (i + n < line.size() && line[i + n] == c)
        ++n;
    if (n < 3)
        return false;
    fenceChar = c;
    length = n;
    return true;
}

// Follows fences line by line; returns whether the line opened a fence.
bool updateFence(QStringView line, MarkdownScanState &state)
{
    QChar c;
    qsizetype length = 0;
    if (!fenceOf(line, c, length))
        return false;
    if (state.fenceChar.isNull()) {
        state.fenceChar = c;
        state.fenceLength = length;
        return true;
    }
    if (c == state.fenceChar && length >= state.fenceLength
        && isBlankLine(line.mid(line.indexOf(c) + length))) {
        state.fenceChar = QChar();
        state.fenceLength = 0;
        state.fenceOpener.clear();
    }
    return false;
}

// The delimiter row of a pipe table: cells of hyphens with optional colons.
bool isDelimiterRow(QStringView line)
{
    bool hyphen = false;
    for (QChar c : line) {
        if (c == u'-')
            hyphen = true;
        else if (c != u'|' && c != u':' && !isInlineSpace(c))
            return false;
    }
    return hyphen;
}

// Whether the text at pos starts a block that cannot belong to the block
// before the blank line: not indented, and not a list item (an item after a
// blank line may continue the list above). Undecided (false) while the
// characters that decide it have not arrived.
bool startsNewBlock(const QString &text, qsizetype pos)
{
    const QChar c = text.at(pos);
    if (c.isSpace())
        return false;
    if ((c == u'-' || c == u'*' || c == u'+') && (pos + 1 >= text.size() || text.at(pos + 1) == u' '))
        return false;
    qsizetype i = pos;
    while (i < text.size() && i - pos < 9 && text.at(i).isDigit())
        ++i;
    if (i > pos && (i >= text.size() || text.at(i) == u'.' || text.at(i) == u')'))
        return false;
    return true;
}

// How far a table that goes on with the rows of the one above is drawn up
// over the thin block between them, so that the two share one rule.
constexpr qreal kJoinOverlap = 2;

// The HTML of a piece that goes on with the rows of a table: its first
// table without the header carried for the parser, or without that table
// at all when no row of it is left (the piece begins where it ends).
QString withoutTableHead(const QString &html)
{
    const qsizetype begin = html.indexOf(QLatin1String("<thead>"));
    if (begin < 0)
        return html;
    const QLatin1String close("</thead>");
    const qsizetype end = html.indexOf(close, begin);
    if (end < 0)
        return html;
    qsizetype after = end + close.size();
    while (after < html.size() && html.at(after) == u'\n')
        ++after;
    QString result = html;
    const QLatin1String tableClose("</table>");
    if (QStringView(html).mid(after).startsWith(tableClose)) {
        const qsizetype table = html.lastIndexOf(QLatin1String("<table>"), begin);
        if (table >= 0) {
            result.remove(table, after + tableClose.size() - table);
            return result;
        }
    }
    result.remove(begin, after - begin);
    return result;
}

// The HTML of a piece of the text; without its table head when the piece
// goes on with the rows of a table above it (see withoutTableHead).
QString pieceHtml(const QString &markdown, bool continuesTable)
{
    const QString html = markdownToHtml(markdown);
    return continuesTable ? withoutTableHead(html) : html;
}

// The table the document ends with (nothing but the empty block after it),
// or null.
QTextTable *trailingTable(QTextDocument *document)
{
    const QList<QTextFrame *> frames = document->rootFrame()->childFrames();
    if (frames.isEmpty())
        return nullptr;
    auto *table = qobject_cast<QTextTable *>(frames.last());
    const QTextBlock last = document->lastBlock();
    if (!table || !last.text().isEmpty() || last.position() != table->lastPosition() + 1)
        return nullptr;
    return table;
}

// The first frame at or after the position, when it is a table.
QTextTable *firstTableFrom(QTextDocument *document, int position)
{
    for (QTextFrame *frame : document->rootFrame()->childFrames()) {
        if (frame->firstPosition() >= position)
            return qobject_cast<QTextTable *>(frame);
    }
    return nullptr;
}

// The column widths of a table as laid out: the ones it was given, else
// the widths it took, as shares of the text width (or as widths, for a
// table wider than the text).
QList<QTextLength> columnWidthsOf(QTextTable *table)
{
    // (Tables read from HTML carry variable widths, which fix nothing.)
    const QList<QTextLength> fixed = table->format().columnWidthConstraints();
    const bool given = std::any_of(fixed.begin(), fixed.end(), [](const QTextLength &width) {
        return width.type() != QTextLength::VariableLength;
    });
    if (given || table->rows() == 0)
        return fixed;
    QTextDocument *document = table->document();
    QAbstractTextDocumentLayout *layout = document->documentLayout();
    const QRectF frame = layout->frameBoundingRect(table);
    const qreal available = document->textWidth() - 2 * document->documentMargin();
    if (frame.width() <= 0)
        return {};
    QList<qreal> lefts;
    for (int column = 0; column < table->columns(); ++column)
        lefts << layout->blockBoundingRect(table->cellAt(0, column).firstCursorPosition().block()).left();
    lefts[0] = frame.left();
    const bool wider = available <= 0 || frame.width() > available + 0.5;
    QList<QTextLength> widths;
    for (qsizetype column = 0; column < lefts.size(); ++column) {
        const qreal right = column + 1 < lefts.size() ? lefts.at(column + 1) : frame.right();
        const qreal width = std::max<qreal>(1, right - lefts.at(column));
        widths << (wider ? QTextLength(QTextLength::FixedLength, width)
                         : QTextLength(QTextLength::PercentageLength, width * 100 / available));
    }
    return widths;
}

void setTableLook(QTextTable *table, const QList<QTextLength> &widths, std::optional<qreal> topMargin,
                  std::optional<qreal> bottomMargin)
{
    QTextTableFormat format = table->format();
    format.setColumnWidthConstraints(widths);
    if (topMargin)
        format.setTopMargin(*topMargin);
    if (bottomMargin)
        format.setBottomMargin(*bottomMargin);
    table->setFormat(format);
}

} // namespace

qsizetype lineBreakFrom(const QString &text, qsizetype pos)
{
    // Two searches of one character each (which the library does many
    // characters at a time) rather than one of two, character by
    // character: a long line is searched through several times faster.
    const qsizetype feed = text.indexOf(u'\n', pos);
    const qsizetype end = feed < 0 ? text.size() : feed;
    const qsizetype ret = QStringView(text).first(end).indexOf(u'\r', pos);
    return ret >= 0 ? ret : feed;
}

QString markdownToHtml(const QString &markdown)
{
    static const QRegularExpression lineBreak(QStringLiteral(R"re(<br\s*/?>)re"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression anchor(QStringLiteral(R"re(<a href="[^"]*"(?: title="[^"]*")?>)re"));
    static const QRegularExpression image(
        QStringLiteral(R"re(<img src="[^"]*" alt="([^"]*)"(?: title="[^"]*")? ?/?>)re"));
    static const QRegularExpression anyImage(QStringLiteral(R"re(<img\b[^>]*>)re"));

    QString source = markdown;
    source.remove(QChar(kBreakMark));
    if (source.contains(u'<'))
        source.replace(lineBreak, QString(QChar(kBreakMark)));
    const QByteArray utf8 = source.toUtf8();
    QByteArray output;
    output.reserve(utf8.size() + utf8.size() / 3 + 64);
    md_html(utf8.constData(), MD_SIZE(utf8.size()), appendOutput, &output, MD_DIALECT_GITHUB | MD_FLAG_NOHTML,
            MD_HTML_FLAG_SKIP_UTF8_BOM);

    QString html = QString::fromUtf8(output);
    html.replace(QChar(kBreakMark), QStringLiteral("<br>"));
    // Every tag in the output is md4c's own (raw HTML of the text was
    // escaped): links become plain marked text, images their description.
    if (html.contains(QLatin1String("<a "))) {
        html.replace(anchor, QStringLiteral("<span class=\"link\">"));
        html.replace(QLatin1String("</a>"), QLatin1String("</span>"));
    }
    if (html.contains(QLatin1String("<img"))) {
        html.replace(image, QStringLiteral("<span class=\"image\">[\\1]</span>"));
        html.remove(anyImage);
    }
    return html;
}

// ---------------------------------------------------------------------------
// MarkdownCutter

bool MarkdownCutter::continuesTableAt(const MarkdownScanState &state)
{
    return state.forced && state.lineStart && state.fenceChar.isNull() && !state.tableHead.isEmpty();
}

QString MarkdownCutter::carryAt(const MarkdownScanState &state)
{
    if (!state.fenceChar.isNull())
        return state.fenceOpener;
    return state.tableHead;
}

void MarkdownCutter::scan(const QString &text, MarkdownScanState &state, QList<MarkdownUnit> &units)
{
    const qsizetype size = text.size();
    MarkdownScanState running = state; // the scan as it goes
    MarkdownScanState atBegin = state; // at the start of the unit being built
    qsizetype unitBegin = state.position;

    const auto cut = [&](qsizetype at, bool forced, bool lineStart) {
        MarkdownScanState next = running;
        next.position = at;
        next.lineStart = lineStart;
        next.forced = forced;
        if (!lineStart) {
            next.previousBlank = false;
            next.previousHasPipe = false;
        }
        units.append({unitBegin, at, carryAt(atBegin), atBegin.forced, continuesTableAt(atBegin), next});
        unitBegin = at;
        atBegin = next;
    };

    qsizetype pos = state.position;
    bool lineStart = state.lineStart;
    while (pos < size) {
        const qsizetype lineEnd = [&] {
            const qsizetype at = lineBreakFrom(text, pos);
            return at < 0 ? size : at;
        }();
        // The start of the next line, or -1 while this line is unfinished
        // (a '\r' at the very end may still be followed by '\n').
        qsizetype next = -1;
        if (lineEnd < size) {
            if (text.at(lineEnd) == u'\n')
                next = lineEnd + 1;
            else if (lineEnd + 1 < size)
                next = lineEnd + 1 + (text.at(lineEnd + 1) == u'\n' ? 1 : 0);
        }

        if (lineStart) {
            if (pos > unitBegin) {
                const bool inFence = !running.fenceChar.isNull();
                const bool stable = running.previousBlank && !inFence && startsNewBlock(text, pos);
                // A cut inside a block: not before an indented line (it
                // would turn into code), not between a table's header and
                // its delimiter row.
                const qsizetype limit = running.tableHead.isEmpty() ? kUnitLimit : kTableUnitLimit;
                const bool forced = !stable && pos - unitBegin >= limit
                                    && (inFence
                                        || (!isInlineSpace(text.at(pos))
                                            && (!running.previousHasPipe || !running.tableHead.isEmpty())));
                if (stable || forced)
                    cut(pos, forced, true);
            }
            if (next >= 0) {
                const QStringView line = QStringView(text).mid(pos, lineEnd - pos);
                const bool wasInFence = !running.fenceChar.isNull();
                const bool opened = updateFence(line, running);
                if (opened)
                    running.fenceOpener = line.toString() + u'\n';
                const bool inFence = wasInFence || opened;
                const bool hasPipe = !inFence && line.contains(u'|');
                const bool blank = !inFence && isBlankLine(line);
                if (inFence || blank || !hasPipe) {
                    running.tableHead.clear();
                } else if (running.tableHead.isEmpty() && running.previousHasPipe && isDelimiterRow(line)) {
                    // The header is the line before; find where it starts.
                    qsizetype headerBegin = pos - 1;
                    if (headerBegin > 0 && text.at(headerBegin) == u'\n' && text.at(headerBegin - 1) == u'\r')
                        --headerBegin;
                    qsizetype start = headerBegin;
                    while (start > 0 && text.at(start - 1) != u'\n' && text.at(start - 1) != u'\r')
                        --start;
                    running.tableHead =
                        text.mid(start, headerBegin - start) + u'\n' + line.toString() + u'\n';
                }
                running.previousBlank = blank;
                running.previousHasPipe = hasPipe;
            }
        }

        // An overlong line is cut inside: after a run of white space found
        // within kHardLimit characters of the limit, or at that limit.
        while (lineEnd - std::max(pos, unitBegin) > kUnitLimit) {
            const qsizetype from = std::max(pos, unitBegin) + kUnitLimit;
            const qsizetype window = from + kHardLimit;
            qsizetype at = -1;
            qsizetype space = from;
            while (space < lineEnd && space < window && !isInlineSpace(text.at(space)))
                ++space;
            if (space < lineEnd && space < window) {
                qsizetype after = space;
                while (after < lineEnd && isInlineSpace(text.at(after)))
                    ++after;
                if (after < lineEnd)
                    at = after;
                else if (next >= 0)
                    break; // the line ends in white space: the next line starts a unit
                else
                    break; // the run may go on
            } else if (lineEnd >= window) {
                at = window;
                if (text.at(at).isLowSurrogate())
                    ++at;
                if (at >= lineEnd)
                    break;
            } else {
                break; // the window is not complete yet, or the line ends first
            }
            running.previousBlank = false;
            running.previousHasPipe = false;
            cut(at, true, false);
        }

        if (next < 0)
            break;
        pos = next;
        lineStart = true;
    }
    state = atBegin;
}

// ---------------------------------------------------------------------------
// MarkdownDocumentView

MarkdownDocumentView::MarkdownDocumentView(Look look, QWidget *parent)
    : QTextBrowser(parent)
    , look_(look)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::ClickFocus);
    setWordWrapMode(QTextOption::WordWrap);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; }"));
    document()->setDocumentMargin(2);
    document()->setDefaultFont(theme::font(look == Look::report ? 15 : 14));
    document()->setDefaultStyleSheet(styleSheet());
    setTextColor(theme::text());
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateHeight(); });
    updateHeight();
}

void MarkdownDocumentView::setTextColor(const QColor &color)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::Base, Qt::transparent);
    setPalette(palette);
}

QString MarkdownDocumentView::styleSheet() const
{
    const QString grid = theme::outlineFaint().name();
    const bool report = look_ == Look::report;
    QString css = QStringLiteral(
        "p { margin-top: 0px; margin-bottom: %1px; line-height: %2%; }"
        "li { line-height: %2%; }"
        "ul, ol { margin-top: 0px; margin-bottom: %1px; }"
        "h1 { font-size: 22px; font-weight: 700; margin-top: 14px; margin-bottom: 8px; }"
        "h2 { font-size: 19px; font-weight: 700; margin-top: 14px; margin-bottom: 8px; }"
        "h3 { font-size: 17px; font-weight: 700; margin-top: 12px; margin-bottom: 6px; }"
        "h4, h5, h6 { font-size: 15px; font-weight: 700; margin-top: 10px; margin-bottom: 6px; }"
        "table { border-collapse: collapse; border: 1px solid %3; margin-top: 4px; margin-bottom: 12px; }"
        "th { font-weight: 700; background-color: %4; border: 1px solid %3; padding: 6px; }"
        "td { border: 1px solid %3; padding: 6px; line-height: 135%; }"
        "code { font-family: monospace; background-color: %4; }"
        "pre { font-family: monospace; background-color: %4; margin-top: 4px; margin-bottom: 10px; }"
        "blockquote { margin-left: 14px; color: %5; }"
        ".link { color: %6; text-decoration: underline; }"
        ".image { color: %5; font-style: italic; }");
    return css.arg(report ? 10 : 8)
        .arg(report ? 145 : 140)
        .arg(grid, theme::surfaceLow().name(), theme::textMuted().name(), theme::primary().name());
}

void MarkdownDocumentView::setOuterMargins(const QMargins &margins)
{
    setViewportMargins(margins);
    height_ = -1;
    updateHeight();
}

bool MarkdownDocumentView::isEmpty() const
{
    return document()->isEmpty();
}

void MarkdownDocumentView::clearDocument()
{
    document()->clear();
    updateHeight();
}

void MarkdownDocumentView::setWrapWidth(int width)
{
    width = std::max(width, 0);
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    // Each change lays the whole document out again.
    if (width > 0) {
        setLineWrapColumnOrWidth(width);
        setLineWrapMode(QTextEdit::FixedPixelWidth);
    } else {
        setLineWrapMode(QTextEdit::WidgetWidth);
    }
    updateHeight();
}

qint64 MarkdownDocumentView::takePaintNanoseconds()
{
    return std::exchange(paintNs_, 0);
}

void MarkdownDocumentView::paintEvent(QPaintEvent *event)
{
    QElapsedTimer clock;
    clock.start();
    QTextBrowser::paintEvent(event);
    paintNs_ += clock.nsecsElapsed();
}

void MarkdownDocumentView::showHtml(const QString &html, const QList<QTextLength> &tableWidths)
{
    document()->setHtml(html.trimmed());
    if (!tableWidths.isEmpty()) {
        if (QTextTable *first = firstTableFrom(document(), 0))
            setTableLook(first, tableWidths, 0, std::nullopt);
    }
    updateHeight();
}

QList<QTextLength> MarkdownDocumentView::fixTrailingTableWidths()
{
    QTextTable *table = trailingTable(document());
    if (!table)
        return {};
    const QList<QTextLength> widths = columnWidthsOf(table);
    if (widths != table->format().columnWidthConstraints())
        setTableLook(table, widths, std::nullopt, std::nullopt);
    return widths;
}

void MarkdownDocumentView::appendHtml(const QString &html, bool continuesTable)
{
    if (document()->isEmpty()) {
        document()->setHtml(html.trimmed());
        updateHeight();
        return;
    }
    // A piece that goes on with the rows of the table above is joined to
    // it: the same column widths, no space between them but a thin block
    // (a document keeps one between two tables), one rule where they meet.
    QTextTable *above = continuesTable ? trailingTable(document()) : nullptr;
    const QList<QTextLength> widths = above ? columnWidthsOf(above) : QList<QTextLength>();
    // The piece is built as a document of its own, then copied in. Copying
    // merges its first block into the block at the end, which would take
    // that block's format: the first block's own format (a heading's level
    // and spacing) is put back afterwards. All of it is one edit, laid out
    // once.
    if (!piece_) {
        piece_ = new QTextDocument(this);
        piece_->setUndoRedoEnabled(false);
        piece_->setDefaultFont(document()->defaultFont());
        piece_->setDefaultStyleSheet(document()->defaultStyleSheet());
    }
    piece_->setHtml(html.trimmed());
    // The piece's table takes its look here: the document's frames are
    // known only once an edit is complete.
    QTextTable *below = above ? firstTableFrom(piece_, 0) : nullptr;
    const bool joined = below != nullptr;
    if (joined)
        setTableLook(below, widths, -kJoinOverlap, std::nullopt);
    QTextBlockFormat firstFormat = piece_->begin().blockFormat();
    firstFormat.clearProperty(QTextFormat::ObjectIndex);

    // A new block is opened only when both the block at the end and the
    // piece's first block hold text: an empty last block (the one after a
    // table) is reused, and a piece that starts with a table begins with an
    // empty block of its own.
    // A selection that reaches the end must not take in what is appended.
    const QTextCursor selection = textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();

    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    const bool endHoldsText = !cursor.block().text().isEmpty() || cursor.currentTable() != nullptr;
    const bool pieceStartsWithText = !piece_->begin().text().isEmpty();
    if (endHoldsText && pieceStartsWithText) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    } else if (!endHoldsText) {
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setCharFormat(QTextCharFormat());
    }
    const int start = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(piece_));
    QTextCursor first(document());
    first.setPosition(start);
    first.mergeBlockFormat(firstFormat);
    if (joined) {
        setTableLook(above, widths, std::nullopt, 0);
        QTextCursor between(document());
        between.setPosition(above->lastPosition() + 1);
        QTextBlockFormat thin;
        thin.setTopMargin(0);
        thin.setBottomMargin(0);
        thin.setLineHeight(0, QTextBlockFormat::FixedHeight);
        between.setBlockFormat(thin);
        QTextCharFormat tiny;
        tiny.setFontPointSize(1);
        between.setBlockCharFormat(tiny);
    }
    cursor.endEditBlock();
    piece_->clear();
    if (selection.anchor() != anchor || selection.position() != position) {
        QTextCursor kept(document());
        kept.setPosition(anchor);
        kept.setPosition(position, QTextCursor::KeepAnchor);
        setTextCursor(kept);
    }
    // The new height at once: the document reports a small change of its
    // size only later, and the view below would be drawn over until then.
    updateHeight();
}

void MarkdownDocumentView::updateHeight()
{
    const QMargins margins = viewportMargins();
    const QSizeF size = document()->size();
    const int wide = wrapWidth_ > 0 && size.width() > wrapWidth_ + 0.5
                         ? int(std::ceil(size.width())) + 2 * frameWidth() + margins.left() + margins.right()
                         : 0;
    if (wide != wideWidth_) {
        wideWidth_ = wide;
        updateGeometry();
    }
    const int height = int(std::ceil(size.height())) + 2 * frameWidth() + margins.top() + margins.bottom();
    if (height == height_)
        return;
    height_ = height;
    setFixedHeight(std::max(height, 8));
}

QSize MarkdownDocumentView::sizeHint() const
{
    return QSize(std::max(200, wideWidth_), std::max(height_, 8));
}

QSize MarkdownDocumentView::minimumSizeHint() const
{
    return QSize(std::max(50, wideWidth_), std::max(height_, 8));
}

QVariant MarkdownDocumentView::loadResource(int, const QUrl &)
{
    // Nothing is ever loaded: no files, no network, no data URLs.
    return QVariant();
}

// ---------------------------------------------------------------------------
// MarkdownView

MarkdownView::MarkdownView(Look look, QWidget *parent)
    : QWidget(parent)
    , body_(new MarkdownDocumentView(look, this))
    , tail_(new MarkdownDocumentView(look, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(body_);
    layout->addWidget(tail_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    body_->setObjectName(QStringLiteral("markdownBody"));
    tail_->setObjectName(QStringLiteral("markdownTail"));
    // The tail goes on where the body ends, without the document margin
    // above it; its text is as wide as the body's.
    const int margin = int(body_->document()->documentMargin());
    tail_->document()->setDocumentMargin(0);
    tail_->setOuterMargins(QMargins(margin, 0, margin, margin));
    tail_->hide();
}

void MarkdownView::setWrapWidth(int width)
{
    const int margin = int(body_->document()->documentMargin());
    body_->setWrapWidth(width);
    tail_->setWrapWidth(width > 0 ? std::max(1, width - 2 * margin) : 0);
}

qint64 MarkdownView::takePaintNanoseconds()
{
    return body_->takePaintNanoseconds() + tail_->takePaintNanoseconds();
}

void MarkdownView::setTextColor(const QColor &color)
{
    body_->setTextColor(color);
    tail_->setTextColor(color);
}

void MarkdownView::setMarkdown(const QString &markdown, bool growing)
{
    // The same string (shared, not copied) holds the same text: a long
    // text is not compared again.
    const bool same = markdown.size() == markdown_.size()
                      && (markdown.constData() == markdown_.constData() || markdown == markdown_);
    if (started_ && growing == growing_ && same)
        return;
    const qsizetype held = committed_.position;
    const bool sharesStart = markdown.constData() == markdown_.constData();
    const bool extendsBody =
        started_ && !closed_ && markdown.size() >= held
        && (sharesStart || QStringView(markdown).left(held) == QStringView(markdown_).left(held));
    if (!extendsBody) {
        ++fullRenders_;
        resetBody_ = true;
        closed_ = false;
        committed_ = MarkdownScanState();
        scanned_ = MarkdownScanState();
        ahead_ = MarkdownScanState();
        units_.clear();
    } else {
        // Units cut before stay as long as the text still holds them.
        const qsizetype scanned = scanned_.position;
        if (markdown.size() < scanned
            || (!sharesStart
                && QStringView(markdown).mid(held, scanned - held)
                       != QStringView(markdown_).mid(held, scanned - held))) {
            units_.clear();
            scanned_ = committed_;
            if (showsEndAhead()) {
                ahead_ = committed_;
                tailStale_ = true;
            }
        }
    }
    started_ = true;
    if (!same)
        tailDirty_ = true;
    markdown_ = markdown;
    growing_ = growing;
    MarkdownCutter::scan(markdown_, scanned_, units_);
}

QString MarkdownView::tailMarkdown() const
{
    const MarkdownScanState &start = tailStart();
    const QString rest = markdown_.mid(start.position);
    if (isBlankLine(rest))
        return QString();
    return MarkdownCutter::carryAt(start) + rest;
}

bool MarkdownView::endShown() const
{
    if (resetBody_)
        return false;
    if (showsEndAhead() || (growing_ && units_.isEmpty()))
        return !tailStale_ && !tailDirty_;
    return !growing_ && closed_ && !tail_->isVisibleTo(this);
}

bool MarkdownView::tailDue(qint64 nowMs, bool force) const
{
    return tailStale_ || (tailDirty_ && (force || !growing_ || nowMs >= nextTailAtMs_));
}

void MarkdownView::moveAhead()
{
    if (units_.isEmpty())
        return;
    const qsizetype end = markdown_.size();
    if (showsEndAhead() ? end - ahead_.position < 2 * kAheadChars
                        : end - committed_.position < kAheadBacklogChars)
        return;
    // The last cut after which kAheadChars follow: the start of the
    // unfinished unit, or of one of the finished ones but the first.
    const MarkdownScanState *start = &scanned_;
    for (qsizetype i = units_.size() - 1; i > 0 && end - start->position < kAheadChars; --i)
        start = &units_.at(i - 1).next;
    if (start->position <= ahead_.position)
        return;
    ahead_ = *start;
    tailStale_ = true;
}

bool MarkdownView::pending() const
{
    if (resetBody_ || !units_.isEmpty())
        return true;
    if (!growing_)
        return !closed_ || tail_->isVisibleTo(this);
    return tailStale_ || tailDirty_;
}

qint64 MarkdownView::nextStepInMs(qint64 nowMs) const
{
    if (!pending())
        return -1;
    const bool backlog = !units_.isEmpty() && units_.last().end - units_.first().begin >= kSliceChars;
    if (resetBody_ || backlog || !growing_ || tailStale_)
        return 0;
    return std::max<qint64>(0, nextTailAtMs_ - nowMs);
}

bool MarkdownView::renderStep(qint64 budgetNs, qint64 nowMs)
{
    return step(budgetNs, nowMs, false);
}

void MarkdownView::renderAll()
{
    while (pending())
        step(std::numeric_limits<qint64>::max(), 0, true);
}

void MarkdownView::showMarkdown(const QString &markdown)
{
    setMarkdown(markdown, false);
    renderAll();
}

bool MarkdownView::step(qint64 budgetNs, qint64 nowMs, bool force)
{
    QElapsedTimer clock;
    clock.start();
    bool changed = false;
    if (resetBody_) {
        resetBody_ = false;
        body_->clearDocument();
        tailStale_ = true;
        changed = true;
    }
    if (force) {
        // Everything in order, now.
        if (showsEndAhead()) {
            ahead_ = committed_;
            tailStale_ = true;
        }
    } else {
        moveAhead();
    }
    // While the text grows, units that ended since the last refresh move
    // into the body together with that refresh, so they are appended in
    // batches and the tail is not rendered once more for each of them. A
    // backlog (the text rendered anew) is worked off at once.
    if (growing_ && !force && !changed && !tailStale_ && nowMs < nextTailAtMs_ && !units_.isEmpty()
        && units_.last().end - units_.first().begin < kSliceChars)
        return false;
    // The end shown ahead of the body comes first; the body waits for the
    // next step when that took the step's time. When the body's next slice
    // begins the table that end is in, the body takes it first, so that
    // the end is shown in the column widths the body gives that table
    // from its first rows.
    if (showsEndAhead() && tailDue(nowMs, force)) {
        if (!aheadInBodyTable() && MarkdownCutter::continuesTableAt(ahead_) && !units_.isEmpty()) {
            const MarkdownScanState &after = units_.at(unitsInSlice(kSliceChars) - 1).next;
            if (after.position < ahead_.position && MarkdownCutter::continuesTableAt(after)
                && after.tableHead == ahead_.tableHead) {
                appendSlice(kSliceChars);
                changed = true;
            }
        }
        changed |= renderTail(nowMs);
        if (clock.nsecsElapsed() >= budgetNs)
            return changed;
    }
    // Units in slices: at least one per step, then as long as the budget
    // lasts. Ahead of the body, the tail's units wait until the body
    // reaches them.
    bool appended = false;
    bool reachedTail = false;
    qsizetype slice = force ? std::numeric_limits<qsizetype>::max() : kSliceChars;
    while (!units_.isEmpty() && (!appended || reachedTail || clock.nsecsElapsed() < budgetNs)) {
        const bool ahead = showsEndAhead();
        appendSlice(slice);
        appended = true;
        changed = true;
        if (ahead && !showsEndAhead()) {
            // The body has reached the text the tail shows: it takes the
            // tail's finished units now, a screen or two of text, and the
            // tail is rendered anew in this same step, so the end never
            // leaves the screen.
            reachedTail = true;
            slice = std::numeric_limits<qsizetype>::max();
        }
        if (!showsEndAhead())
            tailStale_ = true;
    }
    // The body has just begun the table the end shown ahead of it is in
    // (the end was shown first, when the body held none of it): the end
    // takes that table's column widths now, before the frame is drawn,
    // rather than move when the body reaches it.
    if (showsEndAhead() && aheadInBodyTable() && !tailShownInBodyTable_ && tail_->isVisibleTo(this))
        changed |= renderTail(nowMs);
    if (!units_.isEmpty()) {
        // The body took text the tail still shows: until the tail is
        // rendered again it is not shown, or that text would be there twice.
        if (appended && !showsEndAhead() && tail_->isVisibleTo(this))
            clearTail();
        return changed;
    }

    if (!growing_) {
        // The text is complete: its last unit goes into the body as well.
        if (!closed_) {
            closed_ = true;
            const QString rest = tailMarkdown();
            if (!rest.isEmpty()) {
                const bool continuesTable = MarkdownCutter::continuesTableAt(committed_);
                body_->appendHtml(pieceHtml(rest, continuesTable), continuesTable);
                changed = true;
            }
            committed_.position = markdown_.size();
        }
        if (tail_->isVisibleTo(this)) {
            clearTail();
            changed = true;
        }
        tailStale_ = tailDirty_ = false;
        return changed;
    }
    if (tailDue(nowMs, force))
        changed |= renderTail(nowMs);
    return changed;
}

qsizetype MarkdownView::unitsInSlice(qsizetype slice) const
{
    // Units that begin at a cut between blocks are joined into one
    // rendering; a unit cut inside a block is rendered on its own. Ahead of
    // the body, the slice ends where the tail begins.
    const bool ahead = showsEndAhead();
    qsizetype size = units_.first().carry.size();
    qsizetype count = 0;
    while (count < units_.size() && (count == 0 || !units_.at(count).forced) && size < slice
           && (!ahead || units_.at(count).begin < ahead_.position)) {
        size += units_.at(count).end - units_.at(count).begin;
        ++count;
    }
    return count;
}

void MarkdownView::appendSlice(qsizetype slice)
{
    const qsizetype count = unitsInSlice(slice);
    QString markdown = units_.first().carry;
    for (qsizetype i = 0; i < count; ++i) {
        const MarkdownUnit &unit = units_.at(i);
        markdown += QStringView(markdown_).mid(unit.begin, unit.end - unit.begin);
    }
    const bool continuesTable = units_.first().continuesTable;
    body_->appendHtml(pieceHtml(markdown, continuesTable), continuesTable);
    committed_ = units_.at(count - 1).next;
    units_.remove(0, count);
    scanned_ = units_.isEmpty() ? committed_ : scanned_;
}

bool MarkdownView::aheadInBodyTable() const
{
    // Ahead of the body inside the table the body ends with, the tail's
    // table takes that table's column widths, so that they do not change
    // when the body reaches it.
    return showsEndAhead() && MarkdownCutter::continuesTableAt(ahead_)
           && MarkdownCutter::continuesTableAt(committed_) && committed_.tableHead == ahead_.tableHead;
}

bool MarkdownView::renderTail(qint64 nowMs)
{
    QElapsedTimer clock;
    clock.start();
    const QString markdown = tailMarkdown();
    // Ahead of the body, a table the tail begins inside shows its header,
    // and stands apart.
    const bool continuesTable = !showsEndAhead() && MarkdownCutter::continuesTableAt(committed_);
    const bool tailInBodyTable = aheadInBodyTable();
    tailStale_ = tailDirty_ = false;
    if (markdown == tailShown_ && continuesTable == tailShownJoined_
        && tailInBodyTable == tailShownInBodyTable_)
        return false;
    tailShown_ = markdown;
    tailShownJoined_ = continuesTable;
    tailShownInBodyTable_ = tailInBodyTable;
    if (markdown.isEmpty()) {
        clearTail();
        return true;
    }
    // A selection in the tail is kept where the new text still reaches.
    const QTextCursor selection = tail_->textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();
    const bool selected = selection.hasSelection();

    QTextDocument *document = tail_->document();
    const QList<QTextLength> widths =
        continuesTable || tailInBodyTable ? body_->fixTrailingTableWidths() : QList<QTextLength>();
    tail_->showHtml(pieceHtml(markdown, continuesTable), widths);
    if (selected) {
        const int last = document->characterCount() - 1;
        if (std::max(anchor, position) <= last) {
            QTextCursor restored(document);
            restored.setPosition(anchor);
            restored.setPosition(position, QTextCursor::KeepAnchor);
            tail_->setTextCursor(restored);
        }
    }
    tail_->show();
    ++tailRenders_;
    tailRenderNs_ += clock.nsecsElapsed();
    const double costMs = clock.nsecsElapsed() / 1e6;
    nextTailAtMs_ =
        nowMs + std::clamp<qint64>(qint64(costMs / kTailShare), kTailMinIntervalMs, kTailMaxIntervalMs);
    return true;
}

void MarkdownView::clearTail()
{
    tailShown_.clear();
    tail_->hide();
    tail_->clearDocument();
}

QString MarkdownView::plainText() const
{
    QString text = body_->document()->toPlainText();
    if (tail_->isVisibleTo(this)) {
        if (!text.isEmpty())
            text += u'\n';
        text += tail_->document()->toPlainText();
    }
    return text;
}

} // namespace nuv
