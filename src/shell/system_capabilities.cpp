#include "system_capabilities.h"

#include "base/app_json.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <new>

namespace nuv {
namespace {

using CapabilitiesExport = std::int32_t (*)(char *buffer, std::int32_t size);

// A byte count is an unsigned 64-bit number; a value outside that range
// (negative, or a real number at or beyond 2^64, which is how JSON writes
// larger integers) tells nothing about the disk and never counts as enough.
bool hasEnoughSpace(const OrderedJson &entry)
{
    const OrderedJson *free = jsonMember(entry, "free_space_bytes");
    if (free == nullptr)
        return false;
    if (free->is_number_unsigned())
        return free->get<std::uint64_t>() >= static_cast<std::uint64_t>(kRequiredFreeBytes);
    if (free->is_number_integer())
        return free->get<std::int64_t>() >= kRequiredFreeBytes;
    if (free->is_number_float()) {
        constexpr double kBeyondRange = 18446744073709551616.0; // 2^64, exact as a double
        const double value = free->get<double>();
        return value < kBeyondRange && value >= static_cast<double>(kRequiredFreeBytes);
    }
    return false;
}

// True when `folder` is `mountPoint` or lies below it.
bool isWithin(const QString &folder, const QString &mountPoint)
{
    if (mountPoint == QStringLiteral("/"))
        return folder.startsWith(u'/');
    return folder == mountPoint || folder.startsWith(mountPoint + u'/');
}

// The storage entries that describe the disk of `storage`, and the name of
// that disk for the warnings. Windows: the entries with its drive letter.
// Linux: the entries of the deepest mount point that holds the folder.
struct MatchingDisk {
    QString name;
    QList<const OrderedJson *> entries;
};

MatchingDisk findDisk(const OrderedJson &storageArray, const StorageLocation &storage)
{
    MatchingDisk disk{storage.value, {}};
    qsizetype deepest = -1;
    for (const OrderedJson &entry : storageArray) {
        if (!entry.is_object())
            continue;
        if (storage.kind == StorageLocation::Kind::Drive) {
            const auto letter = jsonMemberAsText(entry, "drive_letter");
            if (letter && toUpperFull(*letter) == storage.value)
                disk.entries += &entry;
            continue;
        }
        const auto mountPoint = jsonMemberAsText(entry, "mount_point");
        if (!mountPoint || mountPoint->isEmpty() || !isWithin(storage.value, *mountPoint)
            || mountPoint->size() < deepest)
            continue;
        if (mountPoint->size() > deepest) {
            deepest = mountPoint->size();
            disk.name = *mountPoint;
            disk.entries.clear();
        }
        disk.entries += &entry;
    }
    return disk;
}

} // namespace

StorageLocation storageDriveOfAppData(const std::optional<QString> &appData)
{
    if (!appData || appData->isEmpty())
        return {};
    const qsizetype root = paths::rootLength(*appData, paths::Style::Windows);
    if (root < 2 || appData->at(1) != u':')
        return {};
    return {StorageLocation::Kind::Drive, toUpperFull(appData->left(1))};
}

StorageLocation storageFolderLocation(const QString &storageFolder)
{
    if (storageFolder.isEmpty())
        return {};
    QString existing = QFileInfo(storageFolder).absoluteFilePath();
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    const QString resolved = QFileInfo(existing).canonicalFilePath();
    return {StorageLocation::Kind::Folder, resolved.isEmpty() ? existing : resolved};
}

std::optional<SystemCheckResult> evaluateCapabilityReport(QByteArrayView report,
                                                          const StorageLocation &storage)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = decoder.decode(report);
    if (decoder.hasError())
        return std::nullopt;
    const auto json = parseJson(std::string_view(report.data(), static_cast<std::size_t>(report.size())));
    if (!json || !json->is_object())
        return std::nullopt;
    const OrderedJson *capabilities = jsonMember(*json, "capabilities");
    const OrderedJson *llmServer =
        capabilities != nullptr ? jsonMember(*capabilities, "llm_server") : nullptr;
    if (capabilities == nullptr || !capabilities->is_object() || llmServer == nullptr
        || !llmServer->is_object())
        return std::nullopt;

    SystemCheckResult result;
    result.status = jsonMemberAsText(*llmServer, "status").value_or(QStringLiteral("none"));
    if (const OrderedJson *warnings = jsonMember(*llmServer, "warnings");
        warnings != nullptr && warnings->is_array())
        for (const OrderedJson &warning : *warnings)
            if (warning.is_string())
                result.warnings += QString::fromStdString(warning.get<std::string>());

    const OrderedJson *storageArray = jsonMember(*json, "storage");
    if (storage.kind == StorageLocation::Kind::None || storageArray == nullptr || !storageArray->is_array())
        return result;
    const MatchingDisk disk = findDisk(*storageArray, storage);
    if (disk.entries.isEmpty()) {
        result.warnings += QStringLiteral("Диск %1 не найден в системе").arg(disk.name);
        result.status = QStringLiteral("none");
        return result;
    }
    const bool enough = std::any_of(disk.entries.begin(), disk.entries.end(),
                                    [](const OrderedJson *entry) { return hasEnoughSpace(*entry); });
    if (!enough) {
        result.warnings +=
            QStringLiteral("Недостаточно свободного места на диске %1 (требуется 21+ ГБ)").arg(disk.name);
        result.status = QStringLiteral("none");
    }
    return result;
}

QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString programFolder,
                                                                      QString storageFolder)
{
    const QString libraryPath = QDir(programFolder).filePath(QString::fromLatin1(kSysinfoLibraryFileName));
    if (!QFileInfo(libraryPath).isFile())
        co_return std::nullopt;
    // Loaded by its full path and left loaded until the process ends.
    QLibrary library(QFileInfo(libraryPath).absoluteFilePath());
    const auto query = reinterpret_cast<CapabilitiesExport>(library.resolve("get_system_capabilities_json"));
    if (query == nullptr)
        co_return std::nullopt;

    const std::int32_t size = query(nullptr, 0);
    if (size < 1)
        co_return std::nullopt;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!buffer)
        co_return std::nullopt;
    const std::int32_t length = query(buffer.get(), size);
    if (length <= 0 || length >= size)
        co_return std::nullopt;

#ifdef Q_OS_WIN
    Q_UNUSED(storageFolder);
    std::optional<QString> appData;
    if (qEnvironmentVariableIsSet("APPDATA"))
        appData = qEnvironmentVariable("APPDATA");
    const StorageLocation storage = storageDriveOfAppData(appData);
#else
    const StorageLocation storage = storageFolderLocation(storageFolder);
#endif
    co_return evaluateCapabilityReport(QByteArrayView(buffer.get(), length), storage);
}

} // namespace nuv
