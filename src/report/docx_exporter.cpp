/*
 * Turns Markdown text or ready-made paragraphs into a Word document, built in memory as XML
 * strings. Markdown goes through MarkdownToWordXml line by line: appendBlock picks the block form,
 * the block writers append paragraphs and tables, and these hand their text to the inline code,
 * which splits it into runs. Literal paragraphs skip that parsing and go straight to runs. Either
 * body then reaches buildPackage, which adds styles, numbering and metadata and has docx_package
 * make the archive. Style names and numbering ids are plain strings shared by the body writers and
 * the part builders, so both sides must change together.
 */
#include "docx_exporter.h"

#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "docx_package.h"
#include "text_rules.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace nuv {

namespace {

using report_text::appendXmlText;

// Twentieths of a point: the page width of 12240 less two margins of 1440, as documentXml sets
// them, leaves 9360. appendTable repeats the number in its tblW text, so a change has to reach all
// of these places.
constexpr int kTableWidth = 9360;
constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// ---------------------------------------------------------------- runs

struct RunFlags {
    bool bold = false;
    bool italic = false;
    bool code = false;
    // "<br>" in the text is a line break (table cells, where models separate
    // sentences so); elsewhere, and in code, it is text.
    bool lineBreaks = false;
    // The text word for word (a transcript): its line breaks and tabs become
    // break and tab elements, and "<br>" is text.
    bool literal = false;
};

// "<br>", "<br/>", "<BR />".
const QRegularExpression &lineBreakTag()
{
    static const QRegularExpression tag(QStringLiteral(R"(<br\s*/?>)"),
                                        QRegularExpression::CaseInsensitiveOption);
    return tag;
}

// Writes one text element. The preserve attribute keeps blanks at the ends, which Word would
// otherwise drop: in "a **b**" the first run is "a ", and its blank is what separates the two
// words.
void appendText(std::string &out, QStringView text)
{
    out += "<w:t xml:space=\"preserve\">";
    appendXmlText(out, text);
    out += "</w:t>";
}

// The text with each "<br>" made a line break element; the blanks around a
// break go with it, as in the result view.
void appendTextWithBreaks(std::string &out, QStringView text)
{
    const auto isBlank = [](QChar c) { return isTrimSpace(c.unicode()); };
    qsizetype position = 0;
    // For "one. <br> two" the first piece is "one. ", whose end blank is dropped, then comes the
    // break, and " two" is left for the code after the loop.
    for (auto it = lineBreakTag().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QStringView piece = text.mid(position, match.capturedStart() - position);
        while (!piece.isEmpty() && isBlank(piece.back()))
            piece.chop(1);
        // Blanks at the front go only after an earlier break. The start of the text keeps its own,
        // because it may follow another run, as " b" does after a bold span.
        if (position > 0) {
            while (!piece.isEmpty() && isBlank(piece.front()))
                piece = piece.mid(1);
        }
        if (!piece.isEmpty())
            appendText(out, piece);
        out += "<w:br/>";
        position = match.capturedEnd();
    }
    QStringView rest = text.mid(position);
    while (position > 0 && !rest.isEmpty() && isBlank(rest.front()))
        rest = rest.mid(1);
    // With no tag found, position is still 0 and the whole text is written. After a break, an
    // empty rest adds no text element.
    if (position == 0 || !rest.isEmpty())
        appendText(out, rest);
}

// The text as it stands: line breaks ("\r\n", "\r", "\n") as break
// elements, tabs as tab elements, everything else as text.
void appendLiteralText(std::string &out, QStringView text)
{
    qsizetype start = 0;
    // The loop runs one step past the last character, so that the tail is written by the same code
    // as the pieces before separators. "a\r\n\tb" gives the text a, a break, a tab and the text b.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const QChar c = end ? QChar() : text[i];
        if (!end && c != u'\n' && c != u'\r' && c != u'\t')
            continue;
        if (i > start)
            appendText(out, text.mid(start, i - start));
        if (end)
            break;
        if (c == u'\t') {
            out += "<w:tab/>";
        } else {
            out += "<w:br/>";
            // The pair counts as one break: skipping the line feed here stops the next step from
            // writing a second one.
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        }
        start = i + 1;
    }
}

// Writes one run, its properties ahead of its content as the schema demands. literal wins over
// lineBreaks, and code text never has its break tags read. An empty text still gets an empty text
// element, since appendLiteralText would write nothing for it.
void appendRun(std::string &out, QStringView text, RunFlags flags = {})
{
    out += "<w:r>";
    if (flags.bold || flags.italic || flags.code) {
        // Children in the order the schema requires for run properties.
        out += "<w:rPr>";
        if (flags.code)
            out += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/>";
        if (flags.bold)
            out += "<w:b/>";
        if (flags.italic)
            out += "<w:i/>";
        // Sizes are in half-points, so 19 is 9.5 pt, against 22 (11 pt) in the Normal style. The
        // Code paragraph style in stylesXml uses the same font, size and fill.
        if (flags.code)
            out += "<w:sz w:val=\"19\"/><w:szCs w:val=\"19\"/><w:shd w:val=\"clear\" w:color=\"auto\" "
                   "w:fill=\"F2F4F7\"/>";
        out += "</w:rPr>";
    }
    if (flags.literal && !text.isEmpty())
        appendLiteralText(out, text);
    else if (flags.lineBreaks && !flags.code && text.contains(u'<'))
        appendTextWithBreaks(out, text);
    else
        appendText(out, text);
    out += "</w:r>";
}

// Bold (** or __), code (`) and italic (* or _) spans, not nested; with
// lineBreaks, "<br>" outside code spans breaks the line.
void appendInlineRuns(std::string &out, const QString &text, bool lineBreaks = false)
{
    // The alternatives are tried in order at each position, so the doubled markers come before the
    // single ones. The lookarounds keep a single marker from matching half of a doubled one. Each
    // span needs at least one character inside, so cutting off the markers never gives a negative
    // length.
    static const QRegularExpression span(
        QStringLiteral(R"((\*\*.+?\*\*|__.+?__|`.+?`|(?<!\*)\*[^*\n]+?\*(?!\*)|(?<!_)_[^_\n]+?_(?!_)))"));
    const QStringView view(text);
    // Without a marker character no span can match: one plain run.
    const auto isMarker = [](QChar c) { return c == u'*' || c == u'_' || c == u'`'; };
    if (std::none_of(view.begin(), view.end(), isMarker)) {
        appendRun(out, view, {.lineBreaks = lineBreaks});
        return;
    }
    qsizetype position = 0;
    // The text "a **b** c" gives a plain run "a ", a bold run "b" and a plain run " c". position
    // marks the end of the last span, so the text between spans is neither lost nor written twice.
    for (auto it = span.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart() > position)
            appendRun(out, view.mid(position, match.capturedStart() - position), {.lineBreaks = lineBreaks});
        const QStringView token = view.mid(match.capturedStart(), match.capturedLength());
        const bool bold = (token.startsWith(u"**") && token.endsWith(u"**"))
                          || (token.startsWith(u"__") && token.endsWith(u"__"));
        // The inside of a span is not parsed again: "**a `b` c**" becomes one bold run that shows
        // the backticks as text.
        if (bold)
            appendRun(out, token.mid(2, token.size() - 4), {.bold = true, .lineBreaks = lineBreaks});
        else if (token.startsWith(u'`'))
            appendRun(out, token.mid(1, token.size() - 2), {.code = true});
        else
            appendRun(out, token.mid(1, token.size() - 2), {.italic = true, .lineBreaks = lineBreaks});
        position = match.capturedEnd();
    }
    if (position < text.size())
        appendRun(out, view.mid(position), {.lineBreaks = lineBreaks});
}

// ---------------------------------------------------------------- paragraphs

void appendStyle(std::string &out, std::string_view style)
{
    // The style reference has to be the first child of the paragraph properties, so callers append
    // it before numbering, borders or spacing. The value is written unescaped and must be a style
    // id that stylesXml defines.
    out += "<w:pStyle w:val=\"";
    out += style;
    out += "\"/>";
}

// With parseInline off, marker characters stay in the text and lineBreaks has no effect; code
// lines depend on this to come out as typed.
void appendParagraph(std::string &out, const QString &text, std::string_view style = "Normal",
                     bool parseInline = true, bool lineBreaks = false)
{
    out += "<w:p><w:pPr>";
    appendStyle(out, style);
    out += "</w:pPr>";
    if (parseInline)
        appendInlineRuns(out, text, lineBreaks);
    else
        appendRun(out, text);
    out += "</w:p>";
}

// numberingId is a num id from numberingXml: "1" gives bullets and "2" decimal numbers. Word draws
// the marker itself, so text must come without it. Level 0 is the only level defined there.
void appendListItem(std::string &out, const QString &text, std::string_view numberingId)
{
    out += "<w:p><w:pPr>";
    appendStyle(out, "Normal");
    out += "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"";
    out += numberingId;
    out += "\"/></w:numPr></w:pPr>";
    appendInlineRuns(out, text);
    out += "</w:p>";
}

// The rule is the bottom border of a paragraph without runs. Border sizes count eighths of a
// point, so 6 is 0.75 pt.
void appendHorizontalRule(std::string &out)
{
    out += "<w:p><w:pPr>";
    appendStyle(out, "Normal");
    out += "<w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"D7E0E7\"/></w:pBdr>"
           "<w:spacing w:before=\"80\" w:after=\"120\"/></w:pPr></w:p>";
}

// ---------------------------------------------------------------- tables

// The exporter's pipe-table row: a backslash escapes any next character.
// Always at least one cell.
QStringList splitTableRow(const QString &line)
{
    // The outer pipes are dropped first so that they make no empty cells at the ends; a closing
    // pipe behind a backslash is text and stays. "| a \| b | c |" becomes the cells "a | b" and
    // "c".
    QString row = trimmed(line);
    if (row.startsWith(QLatin1Char('|')))
        row.remove(0, 1);
    if (row.endsWith(QLatin1Char('|')) && !row.endsWith(QStringLiteral("\\|")))
        row.chop(1);
    QStringList cells;
    QString cell;
    const QStringView view(row);
    qsizetype i = 0;
    while (i < view.size()) {
        // Plain characters up to the next backslash or pipe go in at once.
        qsizetype end = i;
        while (end < view.size() && view[end] != u'\\' && view[end] != u'|')
            ++end;
        cell += view.mid(i, end - i);
        if (end == view.size())
            break;
        if (view[end] == u'|') {
            cells << trimmed(cell);
            cell.clear();
            i = end + 1;
        } else if (end + 1 < view.size()) {
            // The escaped character, a surrogate pair as one.
            const qsizetype length =
                view[end + 1].isHighSurrogate() && end + 2 < view.size() && view[end + 2].isLowSurrogate()
                    ? 2
                    : 1;
            cell += view.mid(end + 1, length);
            i = end + 1 + length;
        } else {
            // A backslash at the very end has nothing to escape and is kept as text.
            cell += view[end];
            i = end + 1;
        }
    }
    // The last cell has no pipe after it. This also gives the one empty cell of an empty line,
    // which isTableStart relies on: with no cells at all, its all_of test would be true.
    cells << trimmed(cell);
    return cells;
}

// Index of the first character that is not white space (the size for a
// blank line).
qsizetype visibleStart(const QString &line)
{
    qsizetype start = 0;
    while (start < line.size() && isTrimSpace(line[start].unicode()))
        ++start;
    return start;
}

// Three backticks after any indentation open or close a code block; what follows them on the line,
// such as a language name, does not matter.
bool isFence(const QString &line)
{
    return QStringView(line).mid(visibleStart(line)).startsWith(u"```");
}

// A fence line may hold a pipe too, but it has to end a table and open code instead of becoming a
// row.
bool looksLikeTableRow(const QString &line)
{
    return line.contains(QLatin1Char('|')) && !isFence(line);
}

// Counts a surrogate pair once, so that a character outside the basic plane weighs the same as
// others in columnWidths. A letter followed by an emoji of one pair has size 3 and count 2; a lone
// surrogate counts as one.
qsizetype codePointCount(const QString &text)
{
    qsizetype count = text.size();
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i].isLowSurrogate() && text[i - 1].isHighSurrogate())
            --count;
    }
    return count;
}

// Shares the table width out by the longest cell of each column. The rows must already be padded
// to columns cells, and columns must be at least 1. With lengths 6 and 18 the minimum is 480 each,
// rest is 8400, the first share is 2100 and the widths are 2580 and 6780.
std::vector<int> columnWidths(const std::vector<QStringList> &rows, int columns)
{
    std::vector<qint64> weights(static_cast<size_t>(columns), 6);
    for (const QStringList &row : rows) {
        for (int k = 0; k < columns; ++k) {
            // The clamp bounds the proportions: even an empty column weighs 6 and a very long cell
            // no more than 48, so the weights differ by a factor of eight at most.
            const qint64 length = std::clamp<qint64>(codePointCount(row[k]), 6, 48);
            weights[static_cast<size_t>(k)] = std::max(weights[static_cast<size_t>(k)], length);
        }
    }
    // 480 each fits up to 19 columns (9120). With 20 the equal part is smaller, 468, and takes
    // over, which leaves nothing in rest.
    const int minimum = std::min(480, kTableWidth / columns);
    const qint64 rest = std::max(0, kTableWidth - columns * minimum);
    qint64 weightSum = 0;
    for (const qint64 weight : weights)
        weightSum += weight;
    std::vector<int> widths;
    int used = 0;
    for (int k = 0; k + 1 < columns; ++k) {
        // Nearest integer of weight × rest ÷ sum, halves away from zero.
        const qint64 share = (2 * weights[static_cast<size_t>(k)] * rest + weightSum) / (2 * weightSum);
        widths.push_back(minimum + static_cast<int>(share));
        used += widths.back();
    }
    // The last column takes what is left, so rounding in the others cannot make the sum differ
    // from the table width.
    widths.push_back(kTableWidth - used);
    return widths;
}

// colour is an RGB value in hex without a number sign. Callers name the sides in the order the
// schema fixes for border elements: the outer ones, then the inner ones.
void appendBorders(std::string &out, std::initializer_list<const char *> sides, const char *colour)
{
    for (const char *side : sides) {
        out += "<w:";
        out += side;
        out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"";
        out += colour;
        out += "\"/>";
    }
}

void appendTable(std::string &out, std::vector<QStringList> rows)
{
    if (rows.empty())
        return;
    int columns = 1;
    for (const QStringList &row : rows)
        columns = std::max(columns, static_cast<int>(row.size()));
    // A row with fewer cells than the widest one gets empty cells, since columnWidths and the loop
    // below index every row up to columns.
    for (QStringList &row : rows) {
        while (row.size() < columns)
            row << QString();
    }
    const std::vector<int> widths = columnWidths(rows, columns);

    out += "<w:tbl><w:tblPr><w:tblW w:w=\"9360\" w:type=\"dxa\"/><w:tblInd w:w=\"120\" w:type=\"dxa\"/>"
           "<w:tblBorders>";
    appendBorders(out, {"top", "left", "bottom", "right"}, "B7C3CC");
    appendBorders(out, {"insideH", "insideV"}, "D7E0E7");
    out += "</w:tblBorders><w:tblLayout w:type=\"fixed\"/><w:tblCellMar><w:top w:w=\"80\" w:type=\"dxa\"/>"
           "<w:left w:w=\"120\" w:type=\"dxa\"/><w:bottom w:w=\"80\" w:type=\"dxa\"/>"
           "<w:right w:w=\"120\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
    // The grid and the cell widths below carry the same numbers; with the fixed layout Word keeps
    // to them instead of fitting the columns to the text.
    for (const int width : widths)
        out += "<w:gridCol w:w=\"" + std::to_string(width) + "\"/>";
    out += "</w:tblGrid>";
    for (size_t r = 0; r < rows.size(); ++r) {
        const bool header = r == 0;
        // The tblHeader mark makes Word repeat the first row at the top of each page the table
        // reaches.
        out += header ? "<w:tr><w:trPr><w:tblHeader/></w:trPr>" : "<w:tr>";
        for (int k = 0; k < columns; ++k) {
            out += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(widths[static_cast<size_t>(k)])
                   + "\" w:type=\"dxa\"/>";
            if (header)
                out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F4F7\"/>";
            out += "<w:vAlign w:val=\"center\"/></w:tcPr>";
            appendParagraph(out, rows[r][k], header ? "TableHeader" : "TableText", true, true);
            out += "</w:tc>";
        }
        out += "</w:tr>";
    }
    // Without a paragraph in between, Word would join two tables that follow each other into one.
    out += "</w:tbl><w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"80\"/></w:pPr></w:p>";
}

// ---------------------------------------------------------------- blocks

// The line patterns of the block forms: whole lines, and the beginnings that
// end a text paragraph.
struct LinePatterns {
    // The option makes \s follow Unicode, so a no-break space counts as white space too. Digits
    // are written as [0-9] in the patterns, in line with mayStartNumbered.
    static QRegularExpression pattern(const char *text)
    {
        return QRegularExpression(QString::fromUtf8(text), QRegularExpression::UseUnicodePropertiesOption);
    }

    // Group 1 is the run of number signs that gives the level, group 2 the text without end
    // blanks: "## Plan  " gives level 2 and "Plan". "#Plan" has no blank after the sign and is no
    // heading, nor is a line with seven signs.
    QRegularExpression heading = pattern(R"(^\s*(#{1,6})\s+(.+?)\s*$)");
    QRegularExpression bullet = pattern(R"(^\s*[-+*]\s+(.+)$)");
    QRegularExpression numbered = pattern(R"(^\s*[0-9]+[.)]\s+(.+)$)");
    QRegularExpression quote = pattern(R"(^\s*>\s?(.*)$)");
    // Three or more of one and the same character: "----" is a rule, "--" and "-*-" are not. It
    // has no separate start form, because only the whole line can tell a rule from text.
    QRegularExpression rule = pattern(R"(^\s*((---+)|(\*\*\*+)|(___+))\s*$)");
    // The start forms need only the marker, with a blank after it except for quotes, so
    // startsBlock can decide without reading the rest of the line.
    QRegularExpression headingStart = pattern(R"(^\s*(#{1,6})\s+)");
    QRegularExpression bulletStart = pattern(R"(^\s*[-+*]\s+)");
    QRegularExpression numberedStart = pattern(R"(^\s*[0-9]+[.)]\s+)");
    QRegularExpression quoteStart = pattern(R"(^\s*>)");
};

const LinePatterns &linePatterns()
{
    // Compiled once, at the first call, and then shared by all lines and documents; the language
    // guards the initialisation of a static local when threads meet here.
    static const LinePatterns patterns;
    return patterns;
}

// The line patterns begin with optional white space and then one of these
// characters; a line whose first visible character is another one cannot
// match, so the pattern is not tried.
bool mayStartHeading(QChar first)
{
    return first == u'#';
}

bool mayStartBullet(QChar first)
{
    return first == u'-' || first == u'+' || first == u'*';
}

bool mayStartNumbered(QChar first)
{
    return first >= u'0' && first <= u'9';
}

// "-" and "*" can open a bullet or a rule. appendBlock tries the bullet first, and its pattern
// needs a blank after the sign, so "---" still reaches the rule while "- - -" becomes a list item.
bool mayStartRule(QChar first)
{
    return first == u'-' || first == u'*' || first == u'_';
}

// Converts one Markdown text, line by line, into body elements.
class MarkdownToWordXml {
public:
    explicit MarkdownToWordXml(const QString &markdown)
        : lines_(report_text::splitMarkdownLines(markdown))
        , textSize_(markdown.size())
    {
    }

    std::string build() const
    {
        // A generous estimate (markup per line, the text escaped and in
        // UTF-8), so that megabytes of output are not copied as they grow;
        // the pages of room that is never written are never touched.
        std::string out;
        out.reserve(static_cast<size_t>(lines_.size() * 200 + textSize_ * 4));
        // appendBlock must return an index greater than the one it got, or this loop would not
        // end; each of its branches moves on by at least one line.
        qsizetype i = 0;
        while (i < lines_.size())
            i = appendBlock(out, i);
        // Empty or blank Markdown yields no block at all; one empty paragraph stands in, so the
        // body is never empty.
        if (out.empty())
            appendParagraph(out, QString());
        return out;
    }

private:
    // Appends the block that starts at line i; returns the line after it.
    qsizetype appendBlock(std::string &out, qsizetype i) const
    {
        const QString &line = lines_[i];
        const qsizetype start = visibleStart(line);
        // A blank line writes nothing; its effect is to end the paragraph or table before it.
        if (start == line.size())
            return i + 1;
        // The order of the tests matters. A fence comes first so that a pipe in its line is not
        // taken for a table, and a table start comes before the one-line forms, so "# a | b" above
        // a separator line is a table header and not a heading.
        if (isFence(line))
            return appendCode(out, i + 1);
        if (isTableStart(i))
            return appendTableFrom(out, i);
        const QChar first = line[start];
        const LinePatterns &patterns = linePatterns();
        // A default match object reports no match, so a form ruled out by the first character
        // falls through just like a failed pattern.
        const auto matchIf = [&line](bool possible, const QRegularExpression &pattern) {
            return possible ? pattern.match(line) : QRegularExpressionMatch();
        };
        if (const auto match = matchIf(mayStartHeading(first), patterns.heading); match.hasMatch()) {
            const qsizetype level = match.capturedLength(1);
            // There are three heading styles, so levels 4 to 6 share Heading3 with level 3.
            appendParagraph(out, match.captured(2),
                            level == 1   ? "Heading1"
                            : level == 2 ? "Heading2"
                                         : "Heading3");
        } else if (const auto bullet = matchIf(mayStartBullet(first), patterns.bullet); bullet.hasMatch()) {
            appendListItem(out, bullet.captured(1), "1");
        } else if (const auto numbered = matchIf(mayStartNumbered(first), patterns.numbered);
                   numbered.hasMatch()) {
            appendListItem(out, numbered.captured(1), "2");
        } else if (const auto quote = matchIf(first == u'>', patterns.quote); quote.hasMatch()) {
            appendParagraph(out, quote.captured(1), "Quote");
        } else if (matchIf(mayStartRule(first), patterns.rule).hasMatch()) {
            appendHorizontalRule(out);
        } else {
            return appendText(out, i);
        }
        return i + 1;
    }

    // first is the line after the opening fence. Lines go out untrimmed and unparsed, one
    // paragraph each, until the next fence line. That line is skipped; without one the block runs
    // to the end of the text.
    qsizetype appendCode(std::string &out, qsizetype first) const
    {
        qsizetype end = first;
        while (end < lines_.size() && !isFence(lines_[end]))
            ++end;
        // Two fences with nothing between them still show as one empty code line.
        if (end == first)
            appendParagraph(out, QString(), "Code", false);
        for (qsizetype j = first; j < end; ++j)
            appendParagraph(out, lines_[j], "Code", false);
        return end < lines_.size() ? end + 1 : end;
    }

    qsizetype appendTableFrom(std::string &out, qsizetype i) const
    {
        std::vector<QStringList> rows{splitTableRow(lines_[i])};
        // The line after the header is the separator that isTableStart has checked, so the data
        // rows begin two lines down. They run on while a line holds a pipe, even if it looks like
        // a heading or a list item.
        qsizetype j = i + 2;
        for (; j < lines_.size() && looksLikeTableRow(lines_[j]); ++j)
            rows.push_back(splitTableRow(lines_[j]));
        appendTable(out, std::move(rows));
        return j;
    }

    // Gathers lines into one paragraph, joined by single blanks, until startsBlock stops it.
    // Within the class this name hides the free appendText that writes a text element.
    qsizetype appendText(std::string &out, qsizetype i) const
    {
        // Line i is taken without asking startsBlock, which makes sure of progress: a lone "- "
        // looks like the start of a bullet but has no text for the bullet pattern, so it ends up
        // here.
        QStringList parts{trimmed(lines_[i])};
        qsizetype j = i + 1;
        for (; j < lines_.size() && !startsBlock(j); ++j)
            parts << trimmed(lines_[j]);
        appendParagraph(out, parts.join(QLatin1Char(' ')));
        return j;
    }

    // Has to agree with the tests in appendBlock: a form added there but not here would be
    // swallowed by the paragraph above it. The table test looks at the next line as well, so a
    // line with pipes ends a paragraph only when a separator follows it.
    bool startsBlock(qsizetype i) const
    {
        const LinePatterns &patterns = linePatterns();
        const QString &line = lines_[i];
        const qsizetype start = visibleStart(line);
        if (start == line.size() || isFence(line) || isTableStart(i))
            return true;
        const QChar first = line[start];
        return (mayStartHeading(first) && patterns.headingStart.match(line).hasMatch())
               || (mayStartBullet(first) && patterns.bulletStart.match(line).hasMatch())
               || (mayStartNumbered(first) && patterns.numberedStart.match(line).hasMatch())
               || (first == u'>' && patterns.quoteStart.match(line).hasMatch())
               || (mayStartRule(first) && patterns.rule.match(line).hasMatch());
    }

    // A header is a line with a pipe above a line whose cells are all dashes, at least three, with
    // an optional colon at either end. "a | b" over "--- | :---:" starts a table. The cell counts
    // need not agree, as appendTable evens the rows out, and the colons set no alignment.
    bool isTableStart(qsizetype i) const
    {
        static const QRegularExpression separatorCell(QStringLiteral("^:?-{3,}:?$"));
        if (i + 1 >= lines_.size() || !looksLikeTableRow(lines_[i]))
            return false;
        const QStringList cells = splitTableRow(lines_[i + 1]);
        return std::all_of(cells.cbegin(), cells.cend(), [](const QString &cell) {
            QString compact = cell;
            // Blanks inside a cell are dropped before the match, so "- - -" counts as "---" here.
            compact.removeIf([](QChar c) { return isTrimSpace(c.unicode()); });
            return separatorCell.match(compact).hasMatch();
        });
    }

    QStringList lines_;
    qsizetype textSize_;
};

// ---------------------------------------------------------------- literal paragraphs

std::string literalBody(const QList<LiteralParagraph> &paragraphs)
{
    std::string out;
    qsizetype size = 0;
    for (const LiteralParagraph &paragraph : paragraphs)
        size += paragraph.label.size() + paragraph.text.size();
    // Room for the markup of each paragraph and four bytes for each UTF-16 unit, so that a long
    // transcript seldom makes the string grow and be copied.
    out.reserve(static_cast<size_t>(paragraphs.size() * 160 + size * 4));
    for (const LiteralParagraph &paragraph : paragraphs) {
        out += "<w:p><w:pPr>";
        appendStyle(out, paragraph.style == LiteralParagraph::Style::heading1   ? "Heading1"
                         : paragraph.style == LiteralParagraph::Style::heading2 ? "Heading2"
                                                                                : "Normal");
        out += "</w:pPr>";
        if (!paragraph.label.isEmpty()) {
            appendRun(out, paragraph.label, {.bold = true, .literal = true});
            // The blank between label and text belongs to the plain run. The temporary string
            // lives until the call returns, so the view that appendRun takes of it stays valid.
            appendRun(out, QString(QLatin1Char(' ') + paragraph.text), {.literal = true});
        } else {
            appendRun(out, paragraph.text, {.literal = true});
        }
        out += "</w:p>";
    }
    if (out.empty())
        appendParagraph(out, QString());
    return out;
}

// ---------------------------------------------------------------- package parts

using Clock = std::chrono::system_clock;

// Year-month-day "T" hours:minutes:seconds, milliseconds (and microseconds
// when not zero), "Z".
std::string w3cdtf(Clock::time_point time)
{
    using namespace std::chrono;
    // floor rounds towards the past also for times before 1970, so the time of day in clock is
    // never negative. system_clock counts in UTC, which is what the closing Z states.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    const auto fraction = clock.subseconds().count();
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(fraction / 1000));
    std::string result = text;
    // The microseconds go right behind the milliseconds: a fraction of 123456 gives ".123456",
    // while 123000 stays ".123".
    if (fraction % 1000 != 0) {
        std::snprintf(text, sizeof text, "%03d", static_cast<int>(fraction % 1000));
        result += text;
    }
    return result + "Z";
}

// Packs a UTC time into the two 16-bit words of a ZIP entry: hours, minutes and halved seconds,
// then years since 1980, month and day. 14:30:20 becomes 14×2048 + 30×32 + 10 = 29642; year 44
// after 1980, month 3, day 5 becomes 44×512 + 3×32 + 5 = 22629. An odd second is rounded down to
// the even one.
docx_package::DosTime dosTime(Clock::time_point time)
{
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time) - day};
    // The format cannot hold years before 1980, so such times become midnight of its first day.
    // Month and day are 1 because both count from 1.
    if (static_cast<int>(date.year()) < 1980)
        return {0, (1 << 5) | 1};
    return {static_cast<std::uint16_t>((clock.hours().count() << 11) | (clock.minutes().count() << 5)
                                       | (clock.seconds().count() / 2)),
            static_cast<std::uint16_t>(((static_cast<int>(date.year()) - 1980) << 9)
                                       | (static_cast<unsigned>(date.month()) << 5)
                                       | static_cast<unsigned>(date.day()))};
}

// Each part goes through here exactly once: a second declaration inside a part would make its XML
// malformed.
std::string withDeclaration(std::string_view body)
{
    std::string part(kXmlDeclaration);
    part += body;
    return part;
}

// A part added to buildPackage needs its override here, unless it is a relationship file, which
// the rels default covers. Without one the generic xml type applies and Word does not recognise
// the part.
const std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

// The entry point of the package: a reader finds the main document and the two property parts
// through these relationships and not by their file names.
const std::string_view kPackageRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

const std::string_view kAppProperties =
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" )"
    R"(xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
    R"(<Application>NUV_vudozorad</Application><AppVersion>1.0</AppVersion></Properties>)";

// Targets are relative to the folder of document.xml, so "styles.xml" means word/styles.xml.
const std::string_view kDocumentRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/>)"
    R"(</Relationships>)";

// All four font slots are set, so that East Asian and complex scripts get the same font as Latin
// and Cyrillic text.
constexpr std::string_view kCalibri =
    R"(<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/>)";
constexpr std::string_view kRussian = R"(<w:lang w:val="ru-RU" w:eastAsia="ru-RU" w:bidi="ru-RU"/>)";

// stylesXml fills this by position and all fields are text, so a swapped pair would compile and
// show only in the document. before and after are twentieths of a point, size is in half-points,
// and line counts 240 to a single line: 320 is 1.33 lines.
struct HeadingLook {
    std::string_view id, name, outlineLevel, before, after, line, colour, size;
};

std::string headingStyle(const HeadingLook &look)
{
    std::string style = R"(<w:style w:type="paragraph" w:styleId=")";
    style += look.id;
    style += R"("><w:name w:val=")";
    style += look.name;
    style += R"("/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/>)";
    // These two keep a heading whole and on the same page as the start of the paragraph after it.
    style += R"(<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=")";
    style += look.before;
    style += R"(" w:after=")";
    style += look.after;
    style += R"(" w:line=")";
    style += look.line;
    // Outline levels count from 0, so Heading1 has level 0. Word builds its navigation pane from
    // them.
    style += R"(" w:lineRule="auto"/><w:outlineLvl w:val=")";
    style += look.outlineLevel;
    style += R"("/></w:pPr><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:b/><w:color w:val=")";
    style += look.colour;
    style += R"("/><w:sz w:val=")";
    style += look.size;
    style += R"("/><w:szCs w:val=")";
    style += look.size;
    style += R"("/></w:rPr></w:style>)";
    return style;
}

// The other styles rest on Normal, directly or through TableText, and state what differs from it,
// so a change to Normal reaches all of them unless they override it.
std::string stylesXml()
{
    std::string part =
        withDeclaration(R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                        R"(<w:docDefaults><w:rPrDefault><w:rPr>)");
    part += kCalibri;
    part += R"(<w:sz w:val="22"/><w:szCs w:val="22"/>)";
    part += kRussian;
    part +=
        R"(</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="264" w:lineRule="auto"/>)"
        R"(</w:pPr></w:pPrDefault></w:docDefaults>)"
        R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/>)"
        R"(<w:pPr><w:widowControl/><w:spacing w:before="0" w:after="120" w:line="264" w:lineRule="auto"/>)"
        R"(</w:pPr><w:rPr>)";
    part += kCalibri;
    part += R"(<w:color w:val="000000"/><w:sz w:val="22"/><w:szCs w:val="22"/>)";
    part += kRussian;
    part += R"(</w:rPr></w:style>)";
    part += headingStyle({"Heading1", "heading 1", "0", "320", "160", "320", "2E74B5", "32"});
    part += headingStyle({"Heading2", "heading 2", "1", "240", "120", "280", "2E74B5", "26"});
    part += headingStyle({"Heading3", "heading 3", "2", "160", "80", "264", "1F4D78", "24"});
    // keepNext in the header style holds the header row on the same page as the first data row.
    part +=
        R"(<w:style w:type="paragraph" w:styleId="TableText"><w:name w:val="Table Text"/>)"
        R"(<w:basedOn w:val="Normal"/><w:pPr><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/>)"
        R"(</w:pPr><w:rPr><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="TableHeader"><w:name w:val="Table Header"/>)"
        R"(<w:basedOn w:val="TableText"/><w:pPr><w:keepNext/>)"
        R"(<w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>)"
        R"(<w:rPr><w:b/><w:color w:val="1E2A33"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Code"><w:name w:val="Code"/><w:basedOn w:val="Normal"/>)"
        R"(<w:pPr><w:shd w:val="clear" w:color="auto" w:fill="F2F4F7"/>)"
        R"(<w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/><w:ind w:left="240" w:right="240"/>)"
        R"(</w:pPr><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="19"/><w:szCs w:val="19"/>)"
        R"(</w:rPr></w:style>)"
        R"(<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/>)"
        R"(<w:pPr><w:pBdr><w:left w:val="single" w:sz="12" w:space="8" w:color="B7C3CC"/></w:pBdr>)"
        R"(<w:spacing w:before="80" w:after="120" w:line="280" w:lineRule="auto"/><w:ind w:left="480" w:right="240"/>)"
        R"(</w:pPr><w:rPr><w:i/><w:color w:val="4F5963"/></w:rPr></w:style>)"
        R"(</w:styles>)";
    return part;
}

// One single-level list definition: bullets (0) or decimal numbers (1).
std::string listDefinition(std::string_view id, std::string_view format, std::string_view text,
                           std::string_view runProperties)
{
    std::string definition = R"(<w:abstractNum w:abstractNumId=")";
    definition += id;
    definition +=
        R"("><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val=")";
    definition += format;
    definition += R"("/><w:suff w:val="tab"/><w:lvlText w:val=")";
    definition += text;
    definition +=
        R"("/><w:lvlJc w:val="left"/><w:pPr><w:tabs><w:tab w:val="num" w:pos="720"/></w:tabs>)"
        R"(<w:spacing w:after="160" w:line="280" w:lineRule="auto"/><w:ind w:left="720" w:hanging="360"/>)"
        R"(</w:pPr>)";
    definition += runProperties;
    definition += R"(</w:lvl></w:abstractNum>)";
    return definition;
}

std::string numberingXml()
{
    std::string part = withDeclaration(
        R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)");
    part +=
        listDefinition("0", "bullet", "•", R"(<w:rPr><w:rFonts w:ascii="Arial" w:hAnsi="Arial"/></w:rPr>)");
    // "%1" stands for the current number of the first level, so items read "1.", "2." and so on.
    part += listDefinition("1", "decimal", "%1.", "");
    // The body refers to num ids, and these point to the abstract definitions: 1 to the bullets
    // (0), 2 to the numbers (1). The schema wants the abstract definitions ahead of the first num.
    part += R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)"
            R"(<w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num></w:numbering>)";
    return part;
}

std::string coreProperties(const QString &title, Clock::time_point writtenAt)
{
    // One stamp serves as both the created and the modified time, since each export makes a new
    // document.
    const std::string stamp = w3cdtf(writtenAt);
    std::string part = withDeclaration(
        R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
        R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
        R"(xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
        R"(<dc:title>)");
    // The title is the only free text in this part, so it is the one value that has to be escaped.
    appendXmlText(part, title);
    part +=
        R"(</dc:title><dc:creator>NUV_vudozorad</dc:creator><cp:lastModifiedBy>NUV_vudozorad</cp:lastModifiedBy>)";
    part += R"(<dcterms:created xsi:type="dcterms:W3CDTF">)" + stamp + "</dcterms:created>";
    part += R"(<dcterms:modified xsi:type="dcterms:W3CDTF">)" + stamp + "</dcterms:modified>";
    part += "</cp:coreProperties>";
    return part;
}

std::string documentXml(const std::string &body)
{
    std::string part = withDeclaration(
        R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)");
    part += body;
    // The section properties must be the last child of the body. Sizes are twentieths of a point:
    // 12240 by 15840 is 8.5 by 11 inches, with margins of one inch.
    part +=
        R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
        R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>)"
        R"(<w:cols w:space="708"/><w:docGrid w:linePitch="360"/></w:sectPr></w:body></w:document>)";
    return part;
}

} // namespace

void DocxExporter::exportMarkdown(const QString &title, const QString &markdown, const QString &outputPath,
                                  std::stop_token stop) const
{
    // The whole archive is built before the writer is called, so an exception while building
    // leaves outputPath untouched. stop reaches the writing alone; the build runs to its end.
    docx_package::writeFileThroughTemporary(outputPath, buildMarkdownDocument(title, markdown),
                                            std::move(stop));
}

QByteArray DocxExporter::buildMarkdownDocument(const QString &title, const QString &markdown) const
{
    return buildMarkdownDocument(title, markdown, Clock::now());
}

namespace {

// Part names have to equal those in kContentTypes and, seen from their folders, the targets in the
// relationship parts. writtenAt feeds both the core properties and the archive's own time fields,
// so the two come from one moment.
QByteArray buildPackage(const QString &title, const std::string &body, Clock::time_point writtenAt)
{
    std::vector<docx_package::Part> parts;
    parts.push_back({"[Content_Types].xml", withDeclaration(kContentTypes)});
    parts.push_back({"_rels/.rels", withDeclaration(kPackageRelationships)});
    parts.push_back({"docProps/app.xml", withDeclaration(kAppProperties)});
    parts.push_back({"docProps/core.xml", coreProperties(title, writtenAt)});
    parts.push_back({"word/document.xml", documentXml(body)});
    parts.push_back({"word/styles.xml", stylesXml()});
    parts.push_back({"word/numbering.xml", numberingXml()});
    parts.push_back({"word/_rels/document.xml.rels", withDeclaration(kDocumentRelationships)});
    return docx_package::buildArchive(parts, dosTime(writtenAt));
}

} // namespace

// Taking the time as a parameter lets a caller fix the stamps; the overload without it passes the
// current time.
QByteArray DocxExporter::buildMarkdownDocument(const QString &title, const QString &markdown,
                                               std::chrono::system_clock::time_point writtenAt) const
{
    return buildPackage(title, MarkdownToWordXml(markdown).build(), writtenAt);
}

void DocxExporter::exportParagraphs(const QString &title, const QList<LiteralParagraph> &paragraphs,
                                    const QString &outputPath, std::stop_token stop) const
{
    docx_package::writeFileThroughTemporary(outputPath, buildParagraphsDocument(title, paragraphs),
                                            std::move(stop));
}

QByteArray DocxExporter::buildParagraphsDocument(const QString &title,
                                                 const QList<LiteralParagraph> &paragraphs) const
{
    return buildPackage(title, literalBody(paragraphs), Clock::now());
}

QByteArray markdownToWordBodyXml(const QString &markdown)
{
    // The array copies the bytes, which it must, as xml ends with this function.
    const std::string xml = markdownToWordBodyXmlString(markdown);
    return QByteArray(xml.data(), static_cast<qsizetype>(xml.size()));
}

// Gives the body elements alone, without declaration, document element or section properties. The
// w prefix is undeclared in the result, so it has to be put inside an element that declares it
// before it is parsed.
std::string markdownToWordBodyXmlString(const QString &markdown)
{
    return MarkdownToWordXml(markdown).build();
}

QString safeDocxFileName(const QString &name)
{
    constexpr qsizetype kMaxLength = 110;
    // The order counts: forbidden characters are replaced and the ends trimmed first, then the
    // empty and reserved cases are tested on what is left, and the length comes last.
    QString safe = name;
    for (QChar &c : safe) {
        if (report_text::isForbiddenInFileName(c))
            c = QLatin1Char('_');
    }
    // Takes off mixed runs of dots and blanks: "Plan. ." becomes "Plan".
    while (safe.endsWith(QLatin1Char('.')) || safe.endsWith(QLatin1Char(' ')))
        safe.chop(1);
    safe = trimmed(safe);
    if (safe.isEmpty())
        safe = QStringLiteral("Документ");
    // Windows reserves these device names in any letter case and even with an extension, so "con"
    // becomes "_con.docx".
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"));
    if (reserved.match(toUpperFull(safe)).hasMatch())
        safe.prepend(QLatin1Char('_'));
    // The limit counts UTF-16 units without the extension, so the full name has at most 115. If
    // unit 110 is the first half of a pair, the cut moves to 109; blanks left at the cut are
    // trimmed.
    if (safe.size() > kMaxLength) {
        // Never keep half of a surrogate pair.
        const qsizetype cut = safe[kMaxLength - 1].isHighSurrogate() ? kMaxLength - 1 : kMaxLength;
        safe = trimmedRight(safe.left(cut));
    }
    return safe + QStringLiteral(".docx");
}

} // namespace nuv
