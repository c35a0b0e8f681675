#pragma once

#include <QString>
#include <QStringList>

#include <string>

// Text rules shared by the report transforms, the DOCX writer and the
// template service.
namespace nuv::report_text {

// Line breaks "\r\n" and "\r" become "\n" and the text is split at "\n"; a
// text ending with a line break yields a last, empty line.
QStringList splitMarkdownLines(const QString &text);

// True when the text holds nothing but white space.
bool isBlank(const QString &text);

// Every run of white space becomes one space; nothing is trimmed.
QString collapseWhiteSpace(const QString &text);

// The characters a Windows file name may not hold: < > : " / \ | ? * and the
// control characters U+0000 to U+001F.
bool isForbiddenInFileName(QChar c);

// Appends the text to UTF-8 XML output, escaped for element text and
// attribute values. Characters that XML 1.0 does not allow (control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF,
// lone surrogates) are dropped: Word refuses a document that holds them.
void appendXmlText(std::string &out, QStringView text);

} // namespace nuv::report_text
