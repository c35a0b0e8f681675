#include "kvor_client.h"

#include "base/unicode_text.h"

#include <QRandomGenerator>

#include <array>

namespace nuv {

KvorClient::KvorClient(QString baseUrl)
    : baseUrl_(std::move(baseUrl))
{
}

QString KvorClient::normalizeBaseUrl(const QString &text)
{
    QString result = trimmed(text);
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

QString KvorClient::newUuidV4()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4)
           + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

} // namespace nuv
