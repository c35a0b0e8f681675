#include "app_json.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
        throw FileSystemException(QStringLiteral("Creation failed"), info.absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemException(QStringLiteral("Cannot open file"), path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        throw FileSystemException(QStringLiteral("Cannot write file"), path, error);
    }
    if (!file.commit())
        throw FileSystemException(QStringLiteral("Cannot write file"), path, file.errorString());
}

void writeAppJsonFile(const QString &path, const OrderedJson &value)
{
    writeFileAtomically(path, encodeAppJson(value));
}

QByteArray readUtf8File(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemException(QStringLiteral("Cannot open file"), path, file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemException(QStringLiteral("Cannot read file"), path, file.errorString());
    if (!bytes.isValidUtf8())
        throw FileSystemException(QStringLiteral("Failed to decode data using encoding 'utf-8'"), path);
    return bytes;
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
