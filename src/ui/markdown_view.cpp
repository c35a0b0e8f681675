#include "ui/markdown_view.h"

#include "ui/app_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <md4c-html.h>

#include <cmath>

namespace nuv {

namespace {

// Stands for a line break the model wrote as "<br>" while md4c, which
// escapes every other tag, renders the text.
constexpr char16_t kBreakMark = 0xE000;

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

void updateFence(QStringView line, MarkdownCutState &state)
{
    QChar c;
    qsizetype length = 0;
    if (!fenceOf(line, c, length))
        return;
    if (state.fenceChar.isNull()) {
        state.fenceChar = c;
        state.fenceLength = length;
    } else if (c == state.fenceChar && length >= state.fenceLength
               && isBlankLine(line.mid(line.indexOf(c) + length))) {
        state.fenceChar = QChar();
        state.fenceLength = 0;
    }
}

// Whether the text at pos starts a block that cannot belong to the block
// before the blank line: not indented, and not a list item (an item after a
// blank line may continue the list above).
bool startsNewBlock(const QString &text, qsizetype pos)
{
    const QChar c = text.at(pos);
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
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

} // namespace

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

qsizetype stableMarkdownCut(const QString &markdown, qsizetype from, MarkdownCutState &state)
{
    MarkdownCutState running = state;
    qsizetype cut = from;
    MarkdownCutState atCut = state;
    bool previousBlank = false;
    qsizetype pos = from;
    const qsizetype size = markdown.size();
    while (pos < size) {
        const qsizetype end = markdown.indexOf(u'\n', pos);
        if (previousBlank && running.fenceChar.isNull() && startsNewBlock(markdown, pos)) {
            cut = pos;
            atCut = running;
        }
        if (end < 0)
            break; // the last line is not finished
        const QStringView line = QStringView(markdown).mid(pos, end - pos);
        updateFence(line, running);
        previousBlank = running.fenceChar.isNull() && isBlankLine(line);
        pos = end + 1;
    }
    state = atCut;
    return cut;
}

// ---------------------------------------------------------------------------
// MarkdownView

MarkdownView::MarkdownView(Look look, QWidget *parent)
    : QTextBrowser(parent)
    , look_(look)
    , textColor_(theme::text())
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
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; }"));
    document()->setDocumentMargin(2);
    document()->setDefaultFont(theme::font(look == Look::report ? 15 : 14));
    document()->setDefaultStyleSheet(styleSheet());
    setTextColor(textColor_);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { updateHeight(); });
    updateHeight();
}

void MarkdownView::setTextColor(const QColor &color)
{
    textColor_ = color;
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::Base, Qt::transparent);
    setPalette(palette);
}

QString MarkdownView::styleSheet() const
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

void MarkdownView::showMarkdown(const QString &markdown)
{
    const bool extends =
        markdown.size() >= stableLength_
        && QStringView(markdown).left(stableLength_) == QStringView(markdown_).left(stableLength_);
    if (!extends || fullRenders_ == 0) {
        markdown_ = markdown;
        renderAll();
        return;
    }
    if (markdown == markdown_)
        return;
    markdown_ = markdown;
    // Drop the unfinished block rendered last time, append what became
    // final, then render the new unfinished block.
    QTextCursor cursor(document());
    cursor.setPosition(tailStart_);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    const qsizetype cut = stableMarkdownCut(markdown_, stableLength_, cutState_);
    if (cut > stableLength_) {
        appendHtml(markdownToHtml(markdown_.mid(stableLength_, cut - stableLength_)));
        stableLength_ = cut;
    }
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    tailStart_ = end.position();
    const QString tail = markdown_.mid(stableLength_);
    if (!isBlankLine(tail))
        appendHtml(markdownToHtml(tail));
}

void MarkdownView::renderAll()
{
    ++fullRenders_;
    stableLength_ = 0;
    cutState_ = MarkdownCutState();
    const qsizetype cut = stableMarkdownCut(markdown_, 0, cutState_);
    // One pass for everything that is final, a second for the last block.
    document()->setHtml(markdownToHtml(markdown_.left(cut)).trimmed());
    stableLength_ = cut;
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    tailStart_ = end.position();
    const QString tail = markdown_.mid(cut);
    if (!isBlankLine(tail))
        appendHtml(markdownToHtml(tail));
    updateHeight();
}

void MarkdownView::appendHtml(const QString &html)
{
    // The piece is built as a document of its own, then copied in. Copying
    // merges its first block into the block at the end, which would take
    // that block's format: the first block's own format (a heading's level
    // and spacing) is put back afterwards.
    QTextDocument piece;
    piece.setDefaultFont(document()->defaultFont());
    piece.setDefaultStyleSheet(document()->defaultStyleSheet());
    piece.setHtml(html.trimmed());
    QTextBlockFormat firstFormat = piece.begin().blockFormat();
    firstFormat.clearProperty(QTextFormat::ObjectIndex);

    // A new block is opened only when both the block at the end and the
    // piece's first block hold text: an empty last block (the one after a
    // table) is reused, and a piece that starts with a table begins with an
    // empty block of its own.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const bool endHoldsText = !cursor.block().text().isEmpty() || cursor.currentTable() != nullptr;
    const bool pieceStartsWithText = !piece.begin().text().isEmpty();
    if (endHoldsText && pieceStartsWithText) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    } else if (!endHoldsText) {
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setCharFormat(QTextCharFormat());
    }
    const int start = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(&piece));
    QTextCursor first(document());
    first.setPosition(start);
    first.mergeBlockFormat(firstFormat);
}

void MarkdownView::updateHeight()
{
    const int height = int(std::ceil(document()->size().height())) + 2 * frameWidth();
    if (height == height_)
        return;
    height_ = height;
    setFixedHeight(std::max(height, 8));
}

QSize MarkdownView::sizeHint() const
{
    return QSize(200, std::max(height_, 8));
}

QSize MarkdownView::minimumSizeHint() const
{
    return QSize(50, std::max(height_, 8));
}

QVariant MarkdownView::loadResource(int, const QUrl &)
{
    // Nothing is ever loaded: no files, no network, no data URLs.
    return QVariant();
}

} // namespace nuv
