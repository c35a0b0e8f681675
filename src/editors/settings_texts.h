#pragma once

// Texts and small rules of the settings dialog that need no state: compact
// paths, dates and sizes, the lock message of the local pages, whole numbers
// typed into fields, model file names made from download links.

#include "base/path_rules.h"
#include "shell/system_capabilities.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace nuv {

// The path normalised; when it has more than four parts (split at "\" and
// "/"), "..." and the last four parts joined with the style's separator:
// "C:\Users\user\Documents\Reports\2024" -> "...\user\Documents\Reports\2024".
QString displayCompactPath(const QString &path, paths::Style style = paths::nativeStyle);

// The local date of a moment as "dd.MM.yyyy" in the zone given (the system's
// by default).
QString formatKvorDate(const QDateTime &moment, const QTimeZone &zone = QTimeZone::systemTimeZone());

// "1,0 ГБ" from 2^30 bytes on (one decimal place, decimal comma), else whole
// mebibytes: "700 МБ", "1024 МБ", "0 МБ".
QString formatModelSize(qint64 bytes);

// A duration for the transfer dialog: "45 с", "3 мин 05 с", "2 ч 07 мин".
QString formatTransferDuration(qint64 seconds);

// Why the local-server and model pages are locked, from the capability check
// as it stood when the dialog opened; none when the machine is supported.
std::optional<QString> localServerLockMessage(const std::optional<SystemCheckResult> &check,
                                              bool checkRunning);

// The whole trimmed text as an integer: an optional sign and ASCII digits,
// nothing else. Values beyond the int range saturate, so clamping them later
// gives the nearest bound.
std::optional<int> parseWholeInteger(const QString &text);

// The file name a download link names: its last path segment, percent-decoded,
// with each of < > : " / \ | ? * and every control character replaced by "_".
// A name that Windows would open as a device ("con.gguf", "LPT1.gguf") or
// that would be hidden (".gguf") gets a leading "_". None when the link cannot
// be parsed or names no file (no path, or a path ending in "/"): never an
// empty name.
std::optional<QString> modelFileNameFromUrl(const QString &url);

// Longest file name taken from a link, in UTF-8 bytes: with ".part" added it
// still fits the 255-byte (or 255-character) name limit of the file systems.
inline constexpr qsizetype kMaxModelFileNameBytes = 240;

// The information banner of a settings save whose reconnect waits for the
// report that streams from the local server.
inline const QString kSettingsAfterReportNotice =
    QStringLiteral("Настройки сохранены и вступят в силу после завершения текущего отчета.");

// The cloud page's line when a status refresh failed: a sentence of its own,
// then the failure's text as it stands, since that text is one or more whole
// sentences ("Сервер КВОР перегружен. Попробуйте через несколько минут.").
QString cloudStatusFailureLine(const QString &failure);

// The built-in address models are downloaded from when the configuration
// holds none: https://<host>/recommended-model/model.gguf.
QString defaultModelDownloadUrl();

} // namespace nuv
