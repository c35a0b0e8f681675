#pragma once

#include <QString>

#include <string_view>

namespace nuv {

// White space as the product trims it: the Unicode White_Space characters
// and the byte-order mark U+FEFF.
bool isTrimSpace(char16_t c);

// Removes trim space (see isTrimSpace) from both ends.
QString trimmed(const QString &text);

// The text without trim space at both ends, as a view into it (no copy).
QStringView trimmedView(QStringView text);

// Removes trim space from the end only.
QString trimmedRight(const QString &text);

// Removes trim space from both ends of UTF-8 text without decoding it. Bytes
// that are not valid UTF-8 end the trimming.
std::string_view trimmedUtf8(std::string_view text);

// Full Unicode case mapping (Cyrillic included), as QString performs it.
QString toLowerFull(const QString &text);
QString toUpperFull(const QString &text);

// A sentence made the continuation of another ("Хранилище недоступно." after
// "…: "): its first letter in lower case when the next one is lower case
// too, so a word like "LLM" stays as it is.
QString continuingSentence(QString text);

// toLowerFull written into a buffer that keeps its storage between calls, for
// lower-casing many texts in a row without an allocation per text.
void toLowerFullInto(QStringView text, QString &out);

} // namespace nuv
