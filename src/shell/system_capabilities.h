#pragma once

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace nuv {

// The file name of the system-information library in the program's folder.
#ifdef Q_OS_WIN
inline constexpr char kSysinfoLibraryFileName[] = "vaq_sysinfo.dll";
#else
inline constexpr char kSysinfoLibraryFileName[] = "libvaq_sysinfo.so";
#endif

// Free space the local model server needs on the disk of the storage folder:
// 21 GiB.
inline constexpr std::int64_t kRequiredFreeBytes = 21LL * 1024 * 1024 * 1024;

// The application's verdict on running the local model server.
struct SystemCheckResult {
    QString status; // "ok", "minimal" or "none"
    QStringList warnings;

    bool isOk() const { return status == QStringLiteral("ok"); }
    bool isMinimal() const { return status == QStringLiteral("minimal"); }
    bool isSupported() const { return isOk() || isMinimal(); }
};

// Where the storage folder lives, for the free-disk rule. On Windows the
// drive letter of APPDATA, matched against the report's "drive_letter"; on
// Linux the folder itself, matched against the "mount_point" of the file
// system that holds it. No rule without a location.
struct StorageLocation {
    enum class Kind { None, Drive, Folder };
    Kind kind = Kind::None;
    QString value; // upper-case drive letter, or an absolute folder path
};

// Windows: the drive of the APPDATA value by Windows path rules. None when it
// is unset or empty, or its root is no drive ("\\server\share" roaming
// profiles: the report lists local drives only).
StorageLocation storageDriveOfAppData(const std::optional<QString> &appData);

// Linux: the storage folder resolved through links, via its nearest existing
// ancestor (the folder may not exist yet). None for an empty path.
StorageLocation storageFolderLocation(const QString &storageFolder);

// Turns the library's report into the verdict: the "llm_server" status and
// string warnings, then the free-disk rule. None when the report is not
// strict UTF-8 JSON or lacks the objects "capabilities"."llm_server".
std::optional<SystemCheckResult> evaluateCapabilityReport(QByteArrayView report,
                                                          const StorageLocation &storage);

// Loads the library from `programFolder` by full path (never unloaded), asks
// it twice (size, then fill) and evaluates the report. The storage folder is
// used on Linux only; on Windows APPDATA decides. None, without failing, when
// the library is missing, cannot be loaded, lacks the export, or answers
// with sizes out of range.
QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString programFolder,
                                                                      QString storageFolder = {});

} // namespace nuv
