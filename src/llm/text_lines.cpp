/*
 * Checks bytes for well-formed UTF-8 and cuts a byte stream into lines as its pieces arrive. The
 * splitter's append adds a piece, nextLine is then called until it gives none, and takeRest
 * fetches what is left at the end of the stream. Positions are kept between calls, so a long
 * unfinished line is not searched again from its start.
 */
#include "text_lines.h"

#include <cstring>

namespace nuv {

bool isValidUtf8(QByteArrayView bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int continuation = 0;
        unsigned char low = 0x80; // allowed range of the first continuation byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // E2 82 AC needs two continuation bytes and has 3 left, so it passes; E2 82 alone has 2
        // left and fails here, before data is read past its end.
        if (size - i <= continuation)
            return false;
        if (data[i + 1] < low || data[i + 1] > high)
            return false;
        for (int k = 2; k <= continuation; ++k) {
            if ((data[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += continuation + 1;
    }
    return true;
}

void ByteLineSplitter::append(QByteArrayView bytes)
{
    // Returned lines are dropped here and not in nextLine, which keeps its views valid. scanned_
    // counts from lineStart_ and so needs no change.
    if (lineStart_ > 0) {
        buffer_.remove(0, lineStart_);
        lineStart_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<QByteArrayView> ByteLineSplitter::nextLine()
{
    const char *data = buffer_.constData();
    const qsizetype size = buffer_.size();
    if (skipLineFeed_ && lineStart_ < size) {
        skipLineFeed_ = false;
        if (data[lineStart_] == '\n')
            ++lineStart_;
    }
    const qsizetype from = lineStart_ + scanned_;
    qsizetype end = -1;
    if (ends_ == LineEnds::LineFeed) {
        const void *found = from < size ? std::memchr(data + from, '\n', size_t(size - from)) : nullptr;
        if (found != nullptr)
            end = static_cast<const char *>(found) - data;
    } else {
        for (qsizetype i = from; i < size; ++i) {
            if (data[i] == '\n' || data[i] == '\r') {
                end = i;
                break;
            }
        }
    }
    if (end < 0) {
        scanned_ = size - lineStart_;
        return std::nullopt;
    }
    const QByteArrayView line(data + lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    scanned_ = 0;
    // With AnyNewline, "ab\r" then "\ncd\n" gives "ab" and "cd": the CR is the last byte so far,
    // so the flag makes a later call skip the LF instead of returning an empty line.
    if (data[end] == '\r') {
        if (end + 1 < size)
            lineStart_ += data[end + 1] == '\n' ? 1 : 0;
        else
            skipLineFeed_ = true;
    }
    return line;
}

QByteArray ByteLineSplitter::takeRest()
{
    QByteArray rest = buffer_.sliced(lineStart_);
    if (skipLineFeed_ && rest.startsWith('\n'))
        rest.remove(0, 1);
    buffer_.clear();
    lineStart_ = 0;
    scanned_ = 0;
    skipLineFeed_ = false;
    return rest;
}

} // namespace nuv
