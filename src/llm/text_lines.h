#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace nuv {

// True when the bytes are well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut off
// at the end.
bool isValidUtf8(QByteArrayView bytes);

// Cuts a byte stream into lines before it is decoded: CR and LF never occur
// inside a multi-byte UTF-8 sequence, so each line can be checked and decoded
// on its own. The buffer holds only the unfinished last line.
class ByteLineSplitter {
public:
    enum class LineEnds {
        LineFeed,   // a line ends at LF; a CR before it stays in the line
        AnyNewline, // a line ends at CR LF, at LF or at a lone CR
    };

    explicit ByteLineSplitter(LineEnds ends)
        : ends_(ends)
    {
    }

    void append(QByteArrayView bytes);

    // The next complete line without its line end, or none. The view is valid
    // until the next append or takeRest.
    std::optional<QByteArrayView> nextLine();

    // The bytes after the last line end (the unfinished last line), which
    // leave the buffer.
    QByteArray takeRest();

private:
    LineEnds ends_;
    QByteArray buffer_;
    qsizetype lineStart_ = 0;   // start of the first line not yet returned
    qsizetype scanned_ = 0;     // bytes from lineStart_ known to hold no line end
    bool skipLineFeed_ = false; // a CR ended the last line; an LF right after it belongs to it
};

} // namespace nuv
