#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace nuv {

// How long the PowerShell query of the hardware serial numbers may run.
inline constexpr std::chrono::milliseconds kHwidQueryTimeout{15'000};

// Where the hardware serial numbers are read from. Both readers give one line
// "<board serial>|<BIOS or product serial>|<machine id>"; an unreadable value
// leaves its part empty.
struct KvorHwidSources {
    enum class Reader { powerShell, files };

    Reader reader;
    // The PowerShell program (a bare name is looked up on PATH, never in the
    // current folder; an absolute path is used as it is) and its time limit.
    QString powerShellProgram = QStringLiteral("powershell");
    std::chrono::milliseconds powerShellTimeout = kHwidQueryTimeout;
    // Files read in order, each giving one part of the line.
    QStringList serialFiles;

    // The reader of this platform: PowerShell on Windows; elsewhere the
    // board serial, the product serial and the machine id from their files.
    static KvorHwidSources native();
};

// The hardware identity with which the device registers at the cloud service.
class KvorHwid {
public:
    explicit KvorHwid(KvorHwidSources sources = KvorHwidSources::native());

    // SHA-256 of the first usable serial, as 64 lower-case hex digits. Throws
    // KvorHwidException when no usable serial can be read.
    QCoro::Task<QString> hwidHash() const;

    // The first usable serial of the reader's output: its first line is split
    // at "|"; each part is upper-cased and stripped of white space; parts
    // shorter than 4 characters and known placeholder values are skipped.
    static std::optional<QString> serialFromOutput(const QString &output);

private:
    QCoro::Task<std::optional<QString>> readSerial() const;
    QCoro::Task<std::optional<QString>> runPowerShellQuery() const;
    std::optional<QString> readSerialFiles() const;

    KvorHwidSources sources_;
};

} // namespace nuv
