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

TEST(UnicodeText, CaseMappingCoversCyrillic)
{
    EXPECT_EQ(toLowerFull("[НЕРАЗБОРЧИВО] Ёж"), "[неразборчиво] ёж");
    EXPECT_EQ(toUpperFull("ёж"), "ЁЖ");
}
