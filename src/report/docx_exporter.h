#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <stop_token>
#include <string>

namespace nuv {

// One paragraph of a document written word for word (a transcript): its
// texts go in exactly as given, no Markdown rule applies to them. Line
// breaks in the text become line breaks of the paragraph, tabs tabs.
struct LiteralParagraph {
    enum class Style { normal, heading1, heading2 };
    Style style = Style::normal;
    // Bold text before the text, followed by one space (a speaker label
    // "Интервьюер:"); none when empty.
    QString label;
    QString text;

    bool operator==(const LiteralParagraph &) const = default;
};

// Writes self-contained Word documents (WordprocessingML packages) from
// Markdown: headings, paragraphs, bullet and numbered items, quotes,
// horizontal rules, fenced code, pipe tables, and bold, italic and code spans.
class DocxExporter {
public:
    // Writes the document to the path (normalised; missing folders are
    // created) through "<path>.tmp": an existing file is replaced only by the
    // complete new document, and stays as it was when writing fails.
    // File-system failures throw FileSystemException. The title goes into the
    // document properties only. A stop requested meanwhile calls the write
    // off (docx_package::writeFileThroughTemporary).
    void exportMarkdown(const QString &title, const QString &markdown, const QString &outputPath,
                        std::stop_token stop = {}) const;

    // The bytes of the ZIP package, every part stamped with the time of
    // writing. Accepts any text.
    QByteArray buildMarkdownDocument(const QString &title, const QString &markdown) const;
    QByteArray buildMarkdownDocument(const QString &title, const QString &markdown,
                                     std::chrono::system_clock::time_point writtenAt) const;

    // The same package (parts, styles, numbering, page) whose body holds the
    // paragraphs word for word; written as exportMarkdown writes. No
    // paragraph gives one empty paragraph.
    void exportParagraphs(const QString &title, const QList<LiteralParagraph> &paragraphs,
                          const QString &outputPath, std::stop_token stop = {}) const;
    QByteArray buildParagraphsDocument(const QString &title, const QList<LiteralParagraph> &paragraphs) const;
};

// The body elements (w:p and w:tbl) for the Markdown text as UTF-8 XML,
// without the document wrapper and without a namespace declaration; the
// prefix "w" stands for the WordprocessingML main namespace.
QByteArray markdownToWordBodyXml(const QString &markdown);
// The same elements in a standard string, as they are built: the template
// filler parses them straight away and needs no copy of several megabytes.
std::string markdownToWordBodyXmlString(const QString &markdown);

// A Windows-safe file name ending ".docx" made from a suggested name.
QString safeDocxFileName(const QString &name);

} // namespace nuv
