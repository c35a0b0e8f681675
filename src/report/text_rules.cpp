#include "text_rules.h"

#include "base/unicode_text.h"

namespace nuv::report_text {

QStringList splitMarkdownLines(const QString &text)
{
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return normalized.split(QLatin1Char('\n'));
}

bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (!isTrimSpace(c.unicode()))
            return false;
    }
    return true;
}

QString collapseWhiteSpace(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool inSpace = false;
    for (const QChar c : text) {
        if (isTrimSpace(c.unicode())) {
            if (!inSpace)
                result += QLatin1Char(' ');
            inSpace = true;
        } else {
            result += c;
            inSpace = false;
        }
    }
    return result;
}

bool isForbiddenInFileName(QChar c)
{
    switch (c.unicode()) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*':
        return true;
    default:
        return c.unicode() < 0x20;
    }
}

namespace {

bool isXmlChar(char32_t c)
{
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c < 0xD800)
        return true;
    if (c < 0xE000)
        return false;
    return c != 0xFFFE && c != 0xFFFF;
}

// Writes the UTF-8 form of the character at the position; returns the
// position after it.
char *writeUtf8(char *position, char32_t c)
{
    if (c < 0x80) {
        *position++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *position++ = static_cast<char>(0xC0 | (c >> 6));
        *position++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *position++ = static_cast<char>(0xE0 | (c >> 12));
        *position++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *position++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *position++ = static_cast<char>(0xF0 | (c >> 18));
        *position++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *position++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *position++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return position;
}

char *writeText(char *position, std::string_view text)
{
    for (const char c : text)
        *position++ = c;
    return position;
}

} // namespace

void appendXmlText(std::string &out, QStringView text)
{
    // Room for the longest form of every code unit ("&quot;" or three bytes
    // of UTF-8), trimmed to what was written at the end.
    const size_t used = out.size();
    out.resize(used + static_cast<size_t>(text.size()) * 6);
    char *position = out.data() + used;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        char32_t c = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            ++i;
        }
        switch (c) {
        case U'&':
            position = writeText(position, "&amp;");
            break;
        case U'<':
            position = writeText(position, "&lt;");
            break;
        case U'>':
            position = writeText(position, "&gt;");
            break;
        case U'"':
            position = writeText(position, "&quot;");
            break;
        case U'\'':
            position = writeText(position, "&apos;");
            break;
        default:
            if (isXmlChar(c))
                position = writeUtf8(position, c);
            break;
        }
    }
    out.resize(static_cast<size_t>(position - out.data()));
}

} // namespace nuv::report_text
