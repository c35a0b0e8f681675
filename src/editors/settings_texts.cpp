/*
 * Builds the short display texts of the settings dialog and turns typed or linked text into usable
 * values. The functions keep no data between calls apart from compiled patterns, and they work
 * independently, except that modelFileNameFromUrl() relies on the two helpers above it to judge a
 * name. When input cannot be used, parseWholeInteger() and modelFileNameFromUrl() return an empty
 * optional and leave the reaction to the caller.
 */
#include "editors/settings_texts.h"

#include "base/build_settings.h"
#include "base/unicode_text.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace nuv {

QString displayCompactPath(const QString &path, paths::Style style)
{
    const QString normalized = paths::normalize(path, style);
    // Both separators split the path, whatever the style. An empty piece before a leading
    // separator counts as a part, so a normalised "/a/b/c" has four parts and stays whole.
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    const QStringList parts = normalized.split(separators);
    if (parts.size() <= 4)
        return normalized;
    const QString separator = style == paths::Style::Windows ? QStringLiteral("\\") : QStringLiteral("/");
    return QStringLiteral("...") + separator + parts.mid(parts.size() - 4).join(separator);
}

QString formatKvorDate(const QDateTime &moment, const QTimeZone &zone)
{
    const QDate date = moment.toTimeZone(zone).date();
    return QStringLiteral("%1.%2.%3")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year());
}

QString formatModelSize(qint64 bytes)
{
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    // The limit is tested before rounding: 1073741823 bytes are just under 1 GiB and come out as
    // "1024 МБ", while 1610612736 bytes give "1,5 ГБ".
    if (gib >= 1.0)
        return QString::number(gib, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','))
               + QStringLiteral(" ГБ");
    const double mib = static_cast<double>(bytes) / 1048576.0;
    return QString::number(std::llround(mib)) + QStringLiteral(" МБ");
}

QString formatTransferDuration(qint64 seconds)
{
    // A negative duration is shown as "0 с".
    seconds = std::max<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 с").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 мин %2 с").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Leftover seconds are dropped, not rounded: 7679 gives 2 hours, then 479 / 60 = 7, so "2 ч 07
    // мин".
    return QStringLiteral("%1 ч %2 мин")
        .arg(seconds / 3600)
        .arg(seconds % 3600 / 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> localServerLockMessage(const std::optional<SystemCheckResult> &check,
                                              bool checkRunning)
{
    // Tested before the missing result, so that a check still under way is not reported as a
    // failed one.
    if (checkRunning)
        return QStringLiteral("Выполняется проверка системы...");
    if (!check)
        return QStringLiteral("Не удалось выполнить проверку системы: библиотека не найдена или недоступна.");
    if (check->isSupported())
        return std::nullopt;
    return QStringLiteral("Данный компьютер не поддерживает запуск локальных моделей: ")
           + check->warnings.join(QStringLiteral("; "));
}

std::optional<int> parseWholeInteger(const QString &text)
{
    const QString value = trimmed(text);
    qsizetype at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == u'+' || value[at] == u'-')) {
        negative = value[at] == u'-';
        ++at;
    }
    if (at == value.size())
        return std::nullopt;
    qint64 magnitude = 0;
    // 2147483649, one more than the magnitude of the smallest int, so a capped value still lies
    // outside the range with either sign and the final clamp picks the right bound.
    constexpr qint64 kBeyondInt = qint64(std::numeric_limits<int>::max()) + 2;
    for (; at < value.size(); ++at) {
        const char16_t c = value[at].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Capping at each digit keeps the product far from the qint64 limit however long the text
        // is, while later characters are still checked for being digits.
        magnitude = std::min(magnitude * 10 + (c - u'0'), kBeyondInt);
    }
    const qint64 signedValue = negative ? -magnitude : magnitude;
    return static_cast<int>(
        std::clamp<qint64>(signedValue, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

namespace {

bool isForbiddenInFileName(char16_t c)
{
    return c < 0x20 || c == 0x7f || QStringView(u"<>:\"/\\|?*").contains(QChar(c));
}

// Windows opens a device for these names whatever extension follows, and
// ignores blanks before the first dot.
bool isWindowsDeviceName(const QString &name)
{
    static const QRegularExpression devices(
        QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9¹²³]|LPT[0-9¹²³])$"));
    // Only the text before the first dot matters: "con .tar.gz" gives "con ", then "con", and
    // matches once upper-cased.
    QString base = name.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    return devices.match(toUpperFull(base)).hasMatch();
}

} // namespace

std::optional<QString> modelFileNameFromUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid())
        return std::nullopt;
    // Split the path while it is still encoded, so an encoded "/" stays part
    // of its segment instead of starting a new one.
    QString path = parsed.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return std::nullopt;
    // A path ending in "/" yields an empty segment here and leaves through the empty-name check
    // below.
    const QString segment = path.section(QLatin1Char('/'), -1);
    QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    // Replacing comes after decoding, so that characters hidden by the encoding are caught too:
    // "a%2Fb.gguf" becomes "a_b.gguf".
    for (QChar &c : name) {
        if (isForbiddenInFileName(c.unicode()))
            c = QLatin1Char('_');
    }
    if (name.isEmpty())
        return std::nullopt;
    if (name.startsWith(QLatin1Char('.')) || isWindowsDeviceName(name))
        name.prepend(QLatin1Char('_'));
    return name;
}

QString cloudStatusFailureLine(const QString &failure)
{
    return QStringLiteral("Не удалось получить статус. ") + failure;
}

QString defaultModelDownloadUrl()
{
    return QStringLiteral("https://") + QString::fromUtf8(kBuiltInModelDownloadHost)
           + QStringLiteral("/recommended-model/model.gguf");
}

} // namespace nuv
