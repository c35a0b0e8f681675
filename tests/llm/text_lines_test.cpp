/*
 * Checks the two byte-level steps under a streamed reply or a child's output: strict UTF-8
 * validation and cutting a byte stream into lines. The splitter is fed in pieces, because line
 * ends and text may be divided anywhere between reads. Its caller appends a piece, takes lines
 * until none is left, and fetches the unterminated rest at the end.
 */
#include "llm/text_lines.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(TextLinesTest, ValidatesUtf8)
{
    struct Case {
        QByteArray bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"текст € 😀", true},
        {"\xD0", false},                 // cut after the lead byte
        {"\xF0\x9F\x98", false},         // cut inside a four-byte sequence
        {"\x80", false},                 // stray continuation byte
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false}, // five-byte form
        {"a\xD0z", false},               // lead byte followed by ASCII
    };
    for (const Case &c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes.toHex().toStdString();
}

// Empties the splitter after each piece, so a line that is only given out later, with takeRest(),
// would be missing from the result. rest must not be null.
QList<QByteArray> splitPieces(ByteLineSplitter::LineEnds ends, const QList<QByteArray> &pieces,
                              QByteArray *rest)
{
    ByteLineSplitter splitter(ends);
    QList<QByteArray> lines;
    for (const QByteArray &piece : pieces) {
        splitter.append(piece);
        while (auto line = splitter.nextLine())
            lines.append(line->toByteArray());
    }
    *rest = splitter.takeRest();
    return lines;
}

TEST(TextLinesTest, SplitsLinesAcrossPieces)
{
    using Ends = ByteLineSplitter::LineEnds;
    struct Case {
        const char *name;
        Ends ends;
        QList<QByteArray> pieces;
        QList<QByteArray> lines;
        QByteArray rest;
    };
    // With AnyNewline a CR ends its line at once, even as the last byte received, and an LF that
    // opens the next piece belongs to it: "45%\r" then "\n50%\r" gives no empty line between.
    // "\n\r\n\r" is LF, CR LF, CR, so three empty lines.
    const Case cases[] = {
        {"line feed keeps carriage returns",
         Ends::LineFeed,
         {"a\r\nb\rc\n", "\nd"},
         {"a\r", "b\rc", ""},
         "d"},
        {"line feed across pieces", Ends::LineFeed, {"da", "ta: 1", "\n\nda"}, {"data: 1", ""}, "da"},
        {"any newline", Ends::AnyNewline, {"a\r\nb\rc\nd"}, {"a", "b", "c"}, "d"},
        {"CR at the end of a piece, LF in the next",
         Ends::AnyNewline,
         {"45%\r", "\n50%\r", "60%\r"},
         {"45%", "50%", "60%"},
         ""},
        {"lone CR then text", Ends::AnyNewline, {"a\r", "b\n"}, {"a", "b"}, ""},
        {"empty lines", Ends::AnyNewline, {"\n\r\n\r"}, {"", "", ""}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray rest;
        EXPECT_EQ(splitPieces(c.ends, c.pieces, &rest), c.lines);
        EXPECT_EQ(rest, c.rest);
    }
}

} // namespace
} // namespace nuv
