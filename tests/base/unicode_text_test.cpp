#include "base/unicode_text.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace nuv;

TEST(UnicodeText, TrimRemovesUnicodeSpaceAndByteOrderMark)
{
    EXPECT_EQ(trimmed(QString::fromUtf16(u"\uFEFF\u00A0 \t текст \u3000\u2009\r\n")), "текст");
    EXPECT_EQ(trimmed(QString::fromUtf16(u"\u200B x")), QString::fromUtf16(u"\u200B x"));
    EXPECT_EQ(trimmed(" \t "), "");
    EXPECT_EQ(trimmedRight("  a b \r\n"), "  a b");
}

TEST(UnicodeText, Utf8TrimMatchesTheTextTrim)
{
    const char16_t *cases[] = {u"\uFEFF{\"a\":1}\r",
                               u"\u00A0\u3000 \t текст \u2009\u0085\u202F",
                               u" \u200B x ",
                               u"\u2028\u2029\u205F\u1680",
                               u"",
                               u"é",
                               u"\u00A1 x \u00C2"};
    for (const char16_t *c : cases) {
        const QString text = QString::fromUtf16(c);
        const QByteArray utf8 = text.toUtf8();
        const std::string_view result = trimmedUtf8(std::string_view(utf8.constData(), utf8.size()));
        EXPECT_EQ(QString::fromUtf8(result.data(), result.size()), trimmed(text)) << utf8.toStdString();
    }
    EXPECT_EQ(trimmedUtf8(" \xFF \xE2\x80 "), "\xFF \xE2\x80") << "broken bytes end the trim";
}

TEST(UnicodeText, CaseMappingCoversCyrillic)
{
    EXPECT_EQ(toLowerFull("[НЕРАЗБОРЧИВО] Ёж"), "[неразборчиво] ёж");
    EXPECT_EQ(toUpperFull("ёж"), "ЁЖ");
}

TEST(UnicodeText, LowerCaseIntoABufferMatchesTheFullMapping)
{
    QString buffer = QStringLiteral("previous, longer content of the buffer");
    QString all;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const QString one = QString::fromUcs4(&c, 1);
        toLowerFullInto(one, buffer);
        ASSERT_EQ(buffer, toLowerFull(one)) << static_cast<unsigned>(c);
        if (c != 0x0130)
            all += one;
    }
    toLowerFullInto(all, buffer);
    EXPECT_EQ(buffer, toLowerFull(all));
    QString common; // the characters of the vectorised path, in a long text
    for (const auto &[first, last] :
         {std::pair{0x0, 0xBF}, std::pair{0x400, 0x45F}, std::pair{0x2000, 0x206F}}) {
        for (int c = first; c <= last; ++c)
            common += QChar(c);
    }
    toLowerFullInto(common + common, buffer);
    EXPECT_EQ(buffer, toLowerFull(common + common));
    const QString lone = QStringLiteral("A") + QChar(0xD800) + u'B' + QChar(0xDC00) + QChar(0x0130) + u'Ё';
    toLowerFullInto(lone, buffer);
    EXPECT_EQ(buffer, toLowerFull(lone));
}
