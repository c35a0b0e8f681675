/*
 * Builds the device's identity hash from its hardware serials. hwidHash asks readSerial, which
 * runs the PowerShell query or reads the files; both readers end in serialFromOutput, which
 * normalizes the parts of one line joined by "|" and takes the first usable one. Failures of a
 * reader shrink to an empty result on the way, and hwidHash turns that into KvorHwidException. The
 * hash depends on the order of the parts and on the normalization, so a change to either can give
 * the same machine a new identity.
 */
#include "kvor_hwid.h"

#include "base/child_process.h"
#include "base/unicode_text.h"
#include "kvor_types.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

namespace nuv {

namespace {

// Reads the board serial, the BIOS serial and the machine GUID (registry
// errors silenced) and writes them on one line joined by "|". Single quotes
// only, so the command survives the Windows argument quoting unchanged.
const char kPowerShellQuery[] =
    "$b = (Get-CimInstance -ClassName Win32_BaseBoard).SerialNumber; "
    "$s = (Get-CimInstance -ClassName Win32_BIOS).SerialNumber; "
    "$g = (Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Cryptography' -Name MachineGuid "
    "-ErrorAction SilentlyContinue).MachineGuid; "
    "Write-Output ($b, $s, $g -join '|')";

// Values that firmware writes where no real serial was set.
const QLatin1String kPlaceholders[] = {
    QLatin1String("TOBEFILLEDBYO.E.M."),
    QLatin1String("TOBEFILLEDBYOEM"),
    QLatin1String("DEFAULTSTRING"),
    QLatin1String("NONE"),
    QLatin1String("N/A"),
    QLatin1String("NOTSPECIFIED"),
    QLatin1String("SYSTEMSERIALNUMBER"),
    QLatin1String("SERIALNUMBER"),
    QLatin1String("SN"),
    QLatin1String("0123456789"),
    QLatin1String("123456789"),
};

// Counted after white space is removed: "A 12" has 3 characters left and is skipped.
constexpr qsizetype kMinSerialLength = 4;

// Inner white space goes too, so "To Be Filled By O.E.M.", once upper-cased, becomes
// "TOBEFILLEDBYO.E.M." and matches the table above.
QString withoutWhiteSpace(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (!isTrimSpace(c.unicode()))
            result += c;
    }
    return result;
}

// Compares the whole part exactly, so it must be given upper-cased text without white space.
bool isPlaceholder(const QString &part)
{
    for (const QLatin1String placeholder : kPlaceholders) {
        if (part == placeholder)
            return true;
    }
    return false;
}

// The first line of a file, trimmed; empty when the file cannot be read.
QString firstLineOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    return trimmed(text.section(QLatin1Char('\n'), 0, 0));
}

} // namespace

KvorHwidSources KvorHwidSources::native()
{
#ifdef Q_OS_WIN
    return {Reader::powerShell, QStringLiteral("powershell"), kHwidQueryTimeout, {}};
#else
    return {Reader::files,
            QStringLiteral("powershell"),
            kHwidQueryTimeout,
            {QStringLiteral("/sys/class/dmi/id/board_serial"),
             QStringLiteral("/sys/class/dmi/id/product_serial"), QStringLiteral("/etc/machine-id")}};
#endif
}

KvorHwid::KvorHwid(KvorHwidSources sources)
    : sources_(std::move(sources))
{
}

QCoro::Task<QString> KvorHwid::hwidHash() const
{
    const std::optional<QString> serial = co_await readSerial();
    if (!serial)
        throw KvorHwidException();
    co_return QString::fromLatin1(
        QCryptographicHash::hash(serial->toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> KvorHwid::serialFromOutput(const QString &output)
{
    const QString firstLine = trimmed(output.section(QRegularExpression(QStringLiteral("\r\n|\r|\n")), 0, 0));
    const QStringList parts = firstLine.split(QLatin1Char('|'));
    for (const QString &part : parts) {
        // Traced on "Default string||ab 12cd": the first part is a placeholder, the second is too
        // short, and the third gives "AB12CD".
        const QString value = withoutWhiteSpace(toUpperFull(trimmed(part)));
        if (value.size() < kMinSerialLength || isPlaceholder(value))
            continue;
        return value;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> KvorHwid::readSerial() const
{
    try {
        // Awaited here, not returned as a task, so that an exception of the query lands in the
        // handler below and becomes an empty result.
        if (sources_.reader == KvorHwidSources::Reader::powerShell)
            co_return co_await runPowerShellQuery();
        co_return readSerialFiles();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> KvorHwid::runPowerShellQuery() const
{
    // -NoProfile keeps the user's profile scripts from printing ahead of the one line that
    // serialFromOutput reads.
    const QStringList arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"),
                                   QStringLiteral("Hidden"), QStringLiteral("-Command"),
                                   QString::fromLatin1(kPowerShellQuery)};
    const ProcessOutput output =
        co_await runProgram(sources_.powerShellProgram, arguments, sources_.powerShellTimeout);
    if (output.exitCode != 0) // -1 for a crash
        co_return std::nullopt;
    co_return serialFromOutput(QString::fromLocal8Bit(output.standardOutput));
}

std::optional<QString> KvorHwid::readSerialFiles() const
{
    QStringList parts;
    // An unreadable file still adds an empty part: with the first two unreadable the line is "||"
    // followed by the machine id, which is then the only candidate.
    for (const QString &path : sources_.serialFiles)
        parts += firstLineOf(path);
    return serialFromOutput(parts.join(QLatin1Char('|')));
}

} // namespace nuv
