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

QString trimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

QString trimmedRight(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    return end == text.size() ? text : text.left(end);
}

QString toLowerFull(const QString &text)
{
    return text.toLower();
}

QString toUpperFull(const QString &text)
{
    return text.toUpper();
}

} // namespace nuv
