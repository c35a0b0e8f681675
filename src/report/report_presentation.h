#pragma once

#include <QString>

#include <optional>

namespace nuv {

// A model answer cut at its remarks heading.
struct ReportMarkdownSections {
    // The report proper, without the remarks heading and trailing white space.
    QString report;
    // Everything after the remarks heading, trimmed; none without a heading,
    // the empty text when nothing follows it.
    std::optional<QString> remarks;
};

// Cuts the answer at its first remarks heading ("## Замечания", one to six
// "#", any letter case, an optional colon).
ReportMarkdownSections splitReportRemarks(const QString &markdown);

// The text presentation of a report: every pipe table becomes one paragraph
// per body row, "**label:**" and the other cells on the next line; all other
// lines pass through unchanged.
QString markdownTablesToParagraphs(const QString &markdown);

// The rules markdownTablesToParagraphs finds tables by, for a growing text
// converted a part at a time: whether the lines `header` and `separator`
// open a table, and whether `line` is a row of a table's body (a part that
// begins inside a table is converted with that table's header and
// separator put in front of it).
bool opensMarkdownTable(const QString &header, const QString &separator);
bool isMarkdownTableRow(const QString &line);

} // namespace nuv
