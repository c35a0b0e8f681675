#include "app_json.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nuv {

QByteArray encodeAppJson(const OrderedJson &value)
{
    const std::string text = value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileSystemException(QStringLiteral("Не удалось создать папку"), info.absolutePath());
    QSaveFile file(path);
    // Unbuffered, so that every write goes to the system at once and fails
    // with its reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw FileSystemException(QStringLiteral("Не удалось открыть файл"), path, file.errorString());
    // A write that the system takes only in part (a disk that fills up on
    // the way) is continued with the rest: the system then says why no more
    // goes in, where the short write itself carries no reason.
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString error = file.errorString();
            file.cancelWriting();
            throw FileSystemException(QStringLiteral("Не удалось записать файл"), path, error);
        }
        done += written;
    }
    if (!file.commit())
        throw FileSystemException(QStringLiteral("Не удалось записать файл"), path, file.errorString());
}

bool fileHolds(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() == bytes.size() && file.readAll() == bytes;
}

void writeAppJsonFile(const QString &path, const OrderedJson &value)
{
    writeFileAtomically(path, encodeAppJson(value));
}

namespace {

[[noreturn]] void throwCannotOpen(const QString &path, const QFile &file)
{
    throw FileSystemException(QStringLiteral("Не удалось открыть файл"), path, file.errorString());
}

[[noreturn]] void throwCannotRead(const QString &path, const QFile &file)
{
    throw FileSystemException(QStringLiteral("Не удалось прочитать файл"), path, file.errorString());
}

[[noreturn]] void throwNotUtf8(const QString &path)
{
    throw FileSystemException(QStringLiteral("Не удалось прочитать файл"), path,
                              QStringLiteral("текст не в кодировке UTF-8"));
}

} // namespace

QByteArray readUtf8File(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throwCannotOpen(path, file);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throwCannotRead(path, file);
    if (!bytes.isValidUtf8())
        throwNotUtf8(path);
    return bytes;
}

void forEachUtf8FileLine(const QString &path, const std::function<void(qsizetype, std::string_view)> &line,
                         qint64 pieceBytes)
{
    const qint64 piece = std::max<qint64>(1, pieceBytes);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throwCannotOpen(path, file);
    QByteArray buffer;
    qsizetype pos = 0; // the first byte not handed over yet
    // The bytes from pos up to here hold no line end: a line that spans many
    // pieces is searched once, not from its start again with each piece.
    qsizetype searched = 0;
    qsizetype number = 0;
    bool atEnd = false;
    auto handOver = [&](qsizetype end) {
        const QByteArrayView text(buffer.constData() + pos, end - pos);
        if (!text.isValidUtf8())
            throwNotUtf8(path);
        line(++number, std::string_view(text.data(), size_t(text.size())));
    };
    while (!atEnd) {
        // Keep only what is not handed over yet, then read the next piece.
        buffer.remove(0, pos);
        searched -= pos;
        pos = 0;
        const qsizetype kept = buffer.size();
        buffer.resize(kept + piece);
        const qint64 read = file.read(buffer.data() + kept, piece);
        if (read < 0)
            throwCannotRead(path, file);
        buffer.resize(kept + read);
        atEnd = read == 0;
        // Every line whose end is known; a CR at the end of what was read
        // may be the first half of a CR LF.
        while (true) {
            qsizetype end = searched;
            const char *data = buffer.constData();
            while (end < buffer.size() && data[end] != '\n' && data[end] != '\r')
                ++end;
            if (end == buffer.size() || (data[end] == '\r' && end + 1 == buffer.size() && !atEnd)) {
                // A CR kept for the next piece is looked at again.
                searched = end;
                break;
            }
            handOver(end);
            pos = end + 1;
            if (data[end] == '\r' && pos < buffer.size() && data[pos] == '\n')
                ++pos;
            searched = pos;
        }
    }
    if (pos < buffer.size())
        handOver(buffer.size());
}

namespace {

// Depth of the deepest array/object nesting, counted outside strings; stops
// counting once the limit is passed.
bool nestsDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

std::optional<OrderedJson> parseJson(std::string_view text)
{
    if (nestsDeeperThan(text, kMaxJsonDepth))
        return std::nullopt;
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QString jsonValueAsText(const OrderedJson &value)
{
    switch (value.type()) {
    case OrderedJson::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string &>());
    case OrderedJson::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case OrderedJson::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case OrderedJson::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case OrderedJson::value_t::null:
        return QStringLiteral("null");
    default:
        // Floats keep JSON's shortest form (4096.0 stays "4096.0");
        // arrays and objects their compact JSON.
        return QString::fromStdString(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
}

const OrderedJson *jsonMember(const OrderedJson &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> jsonMemberAsText(const OrderedJson &object, const char *key)
{
    const OrderedJson *member = jsonMember(object, key);
    if (member == nullptr || member->is_null())
        return std::nullopt;
    return jsonValueAsText(*member);
}

} // namespace nuv
