#include "unicode_text.h"

namespace nuv {

bool isTrimSpace(char16_t c)
{
    if (c >= 0x09 && c <= 0x0D)
        return true;
    switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QStringView trimmedView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    return text.sliced(begin, end - begin);
}

QString trimmed(const QString &text)
{
    const QStringView view = trimmedView(text);
    return view.size() == text.size() ? text : view.toString();
}

QString trimmedRight(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    return end == text.size() ? text : text.left(end);
}

namespace {

bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length in bytes of the trim-space character that starts at text[0], or 0.
// Every trim-space character takes one to three bytes in UTF-8.
size_t spaceLengthAt(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return isTrimSpace(lead) ? 1 : 0;
    if ((lead & 0xE0) == 0xC0 && text.size() >= 2 && isContinuation(text[1]))
        return isTrimSpace(static_cast<char16_t>(((lead & 0x1F) << 6) | (text[1] & 0x3F))) ? 2 : 0;
    if ((lead & 0xF0) == 0xE0 && text.size() >= 3 && isContinuation(text[1]) && isContinuation(text[2])) {
        const auto c =
            static_cast<char16_t>(((lead & 0x0F) << 12) | ((text[1] & 0x3F) << 6) | (text[2] & 0x3F));
        return isTrimSpace(c) ? 3 : 0;
    }
    return 0;
}

} // namespace

std::string_view trimmedUtf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t length = spaceLengthAt(text);
        if (length == 0)
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back to the start of the last character (at most three bytes).
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 3 && isContinuation(text[start]))
            --start;
        const std::string_view last = text.substr(start);
        if (spaceLengthAt(last) != last.size())
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

QString toLowerFull(const QString &text)
{
    return text.toLower();
}

namespace {

// Lower-cases text made of ASCII, basic Cyrillic, Latin-1 symbols and general
// punctuation, where each character maps to one code unit by a fixed offset;
// false when another character occurs (target then holds garbage). Written
// without branches so that the compiler vectorises it.
bool lowerCommonScripts(const char16_t *source, qsizetype size, char16_t *target)
{
    char16_t other = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = source[i];
        const char16_t asciiCapital = static_cast<char16_t>(c - u'A') < 26;
        const char16_t cyrillicCapital = static_cast<char16_t>(c - 0x0410) < 0x20;
        const char16_t cyrillicCapitalWithMark = static_cast<char16_t>(c - 0x0400) < 0x10;
        other |= (c >= 0xC0) & (static_cast<char16_t>(c - 0x0400) >= 0x60)
                 & (static_cast<char16_t>(c - 0x2000) >= 0x70);
        target[i] = c + ((asciiCapital | cyrillicCapital) << 5) + cyrillicCapitalWithMark * 0x50;
    }
    return other == 0;
}

} // namespace

void toLowerFullInto(QStringView text, QString &out)
{
    out.resize(text.size());
    char16_t *target = reinterpret_cast<char16_t *>(out.data());
    if (lowerCommonScripts(text.utf16(), text.size(), target))
        return;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == 0x0130) {
            // The one character whose lower case takes two code units.
            out = toLowerFull(text.toString());
            return;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < text.size()
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            const char32_t lower = QChar::toLower(QChar::surrogateToUcs4(c, text[i + 1].unicode()));
            target[i] = QChar::highSurrogate(lower);
            target[++i] = QChar::lowSurrogate(lower);
        } else {
            target[i] = QChar::toLower(c);
        }
    }
}

QString toUpperFull(const QString &text)
{
    return text.toUpper();
}

QString continuingSentence(QString text)
{
    if (text.size() > 1 && text.at(0).isUpper() && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    return text;
}

} // namespace nuv
