/*
 * Reshapes report Markdown for presentation: it cuts off the remarks section and turns pipe tables
 * into labelled paragraphs. The two jobs are independent of each other, and both work on the lines
 * that splitMarkdownLines gives. The table conversion and the two public table tests read a row
 * through splitTableRow, so they agree on what counts as a cell boundary. Nothing is kept between
 * calls except the compiled patterns.
 */
#include "report_presentation.h"

#include "base/unicode_text.h"
#include "text_rules.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace nuv {

using report_text::splitMarkdownLines;

ReportMarkdownSections splitReportRemarks(const QString &markdown)
{
    static const QRegularExpression heading(QStringLiteral(R"(^\s*#{1,6}\s+Замечания\s*:?\s*$)"),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::UseUnicodePropertiesOption);
    const QStringList lines = splitMarkdownLines(markdown);
    for (qsizetype k = 0; k < lines.size(); ++k) {
        if (!heading.match(lines[k]).hasMatch())
            continue;
        // The first matching heading decides and is itself dropped; a later one stays in the
        // remarks text. A heading on the last line gives an empty remarks text, which differs from
        // the nullopt returned when there is no heading.
        return {trimmedRight(lines.mid(0, k).join(QLatin1Char('\n'))),
                trimmed(lines.mid(k + 1).join(QLatin1Char('\n')))};
    }
    return {trimmedRight(markdown), std::nullopt};
}

namespace {

int backslashesBefore(const QString &text, qsizetype position)
{
    int count = 0;
    while (position - count - 1 >= 0 && text[position - count - 1] == QLatin1Char('\\'))
        ++count;
    return count;
}

bool isEscaped(const QString &text, qsizetype position)
{
    // Backslashes pair up, so only an odd run escapes: "\|" has one and is a literal pipe, "\\|"
    // has two and ends the cell.
    return backslashesBefore(text, position) % 2 == 1;
}

// A pipe-table row of the presentation: "\|" is the only escape. None when
// the line holds no cell boundary.
std::optional<QStringList> splitTableRow(const QString &line)
{
    const QString row = trimmed(line);
    // The text between two pipes is taken as a whole: a long line is not
    // walked through character by character, and one without a pipe not
    // at all.
    qsizetype pipe = row.indexOf(QLatin1Char('|'));
    if (pipe < 0)
        return std::nullopt;
    QStringList cells;
    QString cell;
    bool hasBoundary = false;
    qsizetype from = 0;
    for (; pipe >= 0; pipe = row.indexOf(QLatin1Char('|'), pipe + 1)) {
        if (isEscaped(row, pipe)) {
            // A literal pipe: the backslash before it goes.
            cell += QStringView(row).mid(from, pipe - 1 - from);
            cell += QLatin1Char('|');
        } else {
            cell += QStringView(row).mid(from, pipe - from);
            cells << trimmed(cell);
            cell.clear();
            hasBoundary = true;
        }
        from = pipe + 1;
    }
    if (!hasBoundary)
        return std::nullopt;
    cell += QStringView(row).mid(from);
    cells << trimmed(cell);
    // The outer pipes leave an empty cell at each end. "| a \| b | c |" is cut into "", "a | b",
    // "c", "" and ends as "a | b", "c". A lone "|" gives two empty cells, so both removals have
    // one to take and the list ends empty.
    if (row.startsWith(QLatin1Char('|')))
        cells.removeFirst();
    // An escaped pipe at the end is text of the last cell, which must then stay.
    if (row.endsWith(QLatin1Char('|')) && !isEscaped(row, row.size() - 1))
        cells.removeLast();
    return cells;
}

bool isSeparatorCell(const QString &cell)
{
    static const QRegularExpression separator(QStringLiteral("^:?-{3,}:?$"));
    return separator.match(trimmed(cell)).hasMatch();
}

QString normalizeCell(const QString &cell)
{
    static const QRegularExpression lineBreak(QStringLiteral(R"(<br\s*/?>)"),
                                              QRegularExpression::CaseInsensitiveOption);
    QString text = cell;
    text.replace(lineBreak, QStringLiteral(" "));
    return trimmed(report_text::collapseWhiteSpace(text));
}

QString tableRowToParagraph(const QStringList &cells)
{
    // The row "|" arrives here as an empty list, on which first() must not be called.
    if (cells.isEmpty())
        return {};
    const QString label = normalizeCell(cells.first());
    QStringList values;
    for (qsizetype k = 1; k < cells.size(); ++k) {
        const QString value = normalizeCell(cells[k]);
        if (!value.isEmpty())
            values << value;
    }
    const QString value = values.join(QLatin1Char(' '));
    if (label.isEmpty())
        return value;
    if (value.isEmpty())
        return QStringLiteral("**") + label + QStringLiteral(":**");
    // Two blanks before the newline are a Markdown hard break, keeping label and value in one
    // paragraph. The cells "Name", "a", "", "b" give "**Name:**", the break, then "a b".
    return QStringLiteral("**") + label + QStringLiteral(":**  \n") + value;
}

// Appends the paragraphs of one table as a block set off by empty lines.
void appendBlock(QStringList &output, const QStringList &paragraphs)
{
    if (paragraphs.isEmpty())
        return;
    if (!output.isEmpty() && !output.last().isEmpty())
        output << QString();
    for (qsizetype k = 0; k < paragraphs.size(); ++k) {
        if (k > 0)
            output << QString();
        output << paragraphs[k];
    }
    if (!output.last().isEmpty())
        output << QString();
}

bool isTableStart(const QStringList &lines, qsizetype i)
{
    // The last line has no successor to serve as separator, so it never starts a table.
    return i + 1 < lines.size() && opensMarkdownTable(lines[i], lines[i + 1]);
}

} // namespace

bool opensMarkdownTable(const QString &header, const QString &separator)
{
    const auto headerCells = splitTableRow(header);
    const auto separatorCells = splitTableRow(separator);
    if (!headerCells || !separatorCells || headerCells->size() != separatorCells->size())
        return false;
    return std::all_of(separatorCells->cbegin(), separatorCells->cend(), isSeparatorCell);
}

bool isMarkdownTableRow(const QString &line)
{
    return splitTableRow(line).has_value();
}

QString markdownTablesToParagraphs(const QString &markdown)
{
    const QStringList lines = splitMarkdownLines(markdown);
    QStringList output;
    qsizetype i = 0;
    while (i < lines.size()) {
        if (!isTableStart(lines, i)) {
            output << lines[i];
            ++i;
            continue;
        }
        // Steps over header and separator: the header texts do not reach the output. The rows run
        // until a line without an unescaped pipe.
        i += 2;
        QStringList paragraphs;
        for (; i < lines.size(); ++i) {
            const auto cells = splitTableRow(lines[i]);
            if (!cells)
                break;
            const QString paragraph = tableRowToParagraph(*cells);
            if (!paragraph.isEmpty())
                paragraphs << paragraph;
        }
        appendBlock(output, paragraphs);
        // appendBlock has already put an empty line after the paragraphs, so one blank source line
        // is swallowed to avoid doubling it.
        if (i < lines.size() && report_text::isBlank(lines[i]))
            ++i;
    }
    return trimmedRight(output.join(QLatin1Char('\n')));
}

} // namespace nuv
