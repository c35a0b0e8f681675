// The local server's command line and the progress events read from its
// output lines.

#include "local_llm_server_manager.h"

#include "base/unicode_text.h"

#include <QRegularExpression>

namespace nuv {

QStringList buildLocalServerArguments(const LlmServerConfig &config, const QString &modelPath)
{
    QStringList arguments = {
        QStringLiteral("--model"),
        modelPath,
        QStringLiteral("--host"),
        config.host,
        QStringLiteral("--port"),
        QString::number(config.port),
        QStringLiteral("--ctx-size"),
        QString::number(config.ctxSize),
        QStringLiteral("--flash-attn"),
        QStringLiteral("auto"),
        QStringLiteral("--cache-type-k"),
        QStringLiteral("q4_0"),
        QStringLiteral("--cache-type-v"),
        QStringLiteral("q4_0"),
        QStringLiteral("--batch-size"),
        QStringLiteral("4096"),
        QStringLiteral("--ubatch-size"),
        QStringLiteral("4096"),
        QStringLiteral("--jinja"),
        QStringLiteral("--fit"),
        QStringLiteral("on"),
        QStringLiteral("--reasoning"),
        QStringLiteral("off"),
    };
    if (config.cpuMoeOffload)
        arguments.append(QStringLiteral("--cmoe"));
    return arguments;
}

namespace {

// The patterns match anywhere in the line, in any letter case. Digits are
// ASCII digits only, spelled [0-9] so that no pattern option can widen them.
QRegularExpression linePattern(const char *pattern)
{
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption);
}

std::optional<qint64> integerOf(const QString &digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// The largest memory amount of the line in GB (MB and MiB divided by 1024).
std::optional<double> largestAmountGb(const QString &line)
{
    std::optional<double> largest;
    static const QRegularExpression amount = linePattern("([0-9]+(?:\\.[0-9]+)?)\\s*(Gi?B|Mi?B|GB|MB)");
    QRegularExpressionMatchIterator matches = amount.globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        double gigabytes = match.captured(1).toDouble();
        const QString unit = match.captured(2).toLower();
        if (unit == QLatin1String("mib") || unit == QLatin1String("mb"))
            gigabytes /= 1024;
        if (!largest || gigabytes > *largest)
            largest = gigabytes;
    }
    return largest;
}

} // namespace

std::optional<LocalServerLogEvent> parseLocalServerLogEvent(const QString &line)
{
    static const QRegularExpression download = linePattern("Downloading.*?([0-9]+(?:\\.[0-9]+)?)%");
    static const QRegularExpression tensors = linePattern("loading tensors:\\s*([0-9]+)\\s*/\\s*([0-9]+)");
    static const QRegularExpression listening = linePattern("listening on\\s+\\S+");
    const QString lower = toLowerFull(line);
    if (const auto match = download.match(line); match.hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::download,
                                   .percent = match.captured(1).toDouble()};
    if (lower.contains(QLatin1String("loading model from")))
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::model};
    if (const auto match = tensors.match(line); match.hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::tensors,
                                   .loaded = integerOf(match.captured(1)),
                                   .total = integerOf(match.captured(2))};
    if (lower.contains(QLatin1String("vram"))) {
        if (const auto amount = largestAmountGb(line))
            return LocalServerLogEvent{.kind = LocalServerLogEventKind::vram, .vramGb = amount};
    }
    if (listening.match(line).hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::listening};
    return std::nullopt;
}

} // namespace nuv
