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
    // llama-server knows the MoE offload as "-cmoe" or "--cpu-moe" and
    // refuses "--cmoe"; "-cmoe" is also the form older configurations carry.
    if (config.cpuMoeOffload)
        arguments.append(QStringLiteral("-cmoe"));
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

// A memory amount in GB: MB and MiB are divided by 1024.
double gigabytesOf(const QString &number, const QString &unit)
{
    const QString lower = unit.toLower();
    const double value = number.toDouble();
    return lower == QLatin1String("mib") || lower == QLatin1String("mb") ? value / 1024 : value;
}

// The largest memory amount of the line in GB.
std::optional<double> largestAmountGb(const QString &line)
{
    std::optional<double> largest;
    static const QRegularExpression amount = linePattern("([0-9]+(?:\\.[0-9]+)?)\\s*(Gi?B|Mi?B|GB|MB)");
    QRegularExpressionMatchIterator matches = amount.globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const double gigabytes = gigabytesOf(match.captured(1), match.captured(2));
        if (!largest || gigabytes > *largest)
            largest = gigabytes;
    }
    return largest;
}

// The model's share of a device's memory. Buffers in main memory are named
// after the CPU ("CPU", "CPU_Mapped", "CPU_REPACK") or are a GPU back-end's
// host buffers ("CUDA_Host", "Vulkan_Host"); they are no video memory.
std::optional<double> deviceModelBufferGb(const QString &line)
{
    static const QRegularExpression buffer = linePattern(
        "load_tensors:\\s+(\\S+)\\s+model buffer size\\s*=\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(Gi?B|Mi?B)");
    const QRegularExpressionMatch match = buffer.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    const QString device = match.captured(1).toLower();
    if (device.startsWith(QLatin1String("cpu")) || device.endsWith(QLatin1String("_host")))
        return std::nullopt;
    return gigabytesOf(match.captured(2), match.captured(3));
}

} // namespace

// Besides the patterns of older builds, the lines of today's llama-server
// are recognised for the same events. Such a line may begin with a time stamp
// and a level letter ("0.00.335.770 I "), which the unanchored patterns pass
// over:
//   srv    load_model: loading model '<path>'                    model
//   load_tensors: loading model tensors, this can take a while... tensors
//   load_tensors: offloaded 29/29 layers to GPU                   tensors 29 of 29
//   load_tensors:      Vulkan0 model buffer size =  4168.09 MiB   vram (not for CPU buffers)
//   srv  llama_server: listening on http://127.0.0.1:8080         listening
std::optional<LocalServerLogEvent> parseLocalServerLogEvent(const QString &line)
{
    static const QRegularExpression download = linePattern("Downloading.*?([0-9]+(?:\\.[0-9]+)?)%");
    static const QRegularExpression loadModel = linePattern("load_model:\\s+loading model '");
    static const QRegularExpression tensors = linePattern("loading tensors:\\s*([0-9]+)\\s*/\\s*([0-9]+)");
    static const QRegularExpression loadTensors = linePattern("load_tensors:\\s+loading model tensors");
    static const QRegularExpression offloaded =
        linePattern("load_tensors:\\s+offloaded\\s+([0-9]+)\\s*/\\s*([0-9]+)\\s+layers to GPU");
    static const QRegularExpression listening = linePattern("listening on\\s+\\S+");
    const QString lower = toLowerFull(line);
    if (const auto match = download.match(line); match.hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::download,
                                   .percent = match.captured(1).toDouble()};
    if (lower.contains(QLatin1String("loading model from")) || loadModel.match(line).hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::model};
    for (const QRegularExpression *counted : {&tensors, &offloaded}) {
        if (const auto match = counted->match(line); match.hasMatch())
            return LocalServerLogEvent{.kind = LocalServerLogEventKind::tensors,
                                       .loaded = integerOf(match.captured(1)),
                                       .total = integerOf(match.captured(2))};
    }
    if (loadTensors.match(line).hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::tensors};
    if (lower.contains(QLatin1String("vram"))) {
        if (const auto amount = largestAmountGb(line))
            return LocalServerLogEvent{.kind = LocalServerLogEventKind::vram, .vramGb = amount};
    }
    if (const auto amount = deviceModelBufferGb(line))
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::vram, .vramGb = amount};
    if (listening.match(line).hasMatch())
        return LocalServerLogEvent{.kind = LocalServerLogEventKind::listening};
    return std::nullopt;
}

} // namespace nuv
