#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace nuv {

using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the application accepts when it
// decodes JSON; deeper text counts as unreadable.
inline constexpr int kMaxJsonDepth = 256;

// Encodes one of the application's own files: two-space indent, members in
// insertion order, UTF-8 without escaping, no final line break.
QByteArray encodeAppJson(const OrderedJson &value);

// Writes an application file atomically (temporary file, then rename), so a
// crash leaves either the old or the new content. Creates missing parent
// folders. Throws FileSystemException on failure.
void writeAppJsonFile(const QString &path, const OrderedJson &value);

// Writes bytes atomically like writeAppJsonFile.
void writeFileAtomically(const QString &path, const QByteArray &bytes);

// Whether the file can be read and holds exactly these bytes.
bool fileHolds(const QString &path, const QByteArray &bytes);

// Reads a whole file that must be UTF-8 text. Throws FileSystemException when
// it cannot be opened or read or is not valid UTF-8.
QByteArray readUtf8File(const QString &path);

// How much of a file forEachUtf8FileLine reads at a time.
inline constexpr qint64 kFileLinePieceBytes = 1 << 20;

// Reads a UTF-8 text file a piece at a time, never holding more of it than
// the line under way and one piece: calls `line` with the number (from 1) and
// the text of every physical line, without its end (LF, CR LF or a lone CR).
// Throws FileSystemException like readUtf8File, at the first line that is
// not valid UTF-8 or when reading fails, after the lines before it.
void forEachUtf8FileLine(const QString &path, const std::function<void(qsizetype, std::string_view)> &line,
                         qint64 pieceBytes = kFileLinePieceBytes);

// Decodes JSON text; none when it is not valid JSON or nests deeper than
// kMaxJsonDepth.
std::optional<OrderedJson> parseJson(std::string_view text);

// The text form of a JSON value: a string as it stands, a number in decimal,
// true/false, null as "null", arrays and objects as compact JSON.
QString jsonValueAsText(const OrderedJson &value);

// The member of an object, or nullptr when the value is not an object or the
// member is absent.
const OrderedJson *jsonMember(const OrderedJson &object, const char *key);

// A member taken "as text": none when absent or null, else jsonValueAsText.
std::optional<QString> jsonMemberAsText(const OrderedJson &object, const char *key);

} // namespace nuv
