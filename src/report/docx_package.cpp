#include "docx_package.h"

#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "docx_template_exception.h"

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace nuv::docx_package {

namespace {

const QString kPackageFailed = QStringLiteral("Не удалось сформировать DOCX.");
const QString kDamagedPackage =
    QStringLiteral("DOCX поврежден, зашифрован или имеет неподдерживаемую структуру.");

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

struct SourceFreer {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFreer>;

struct FileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using FileHandle = std::unique_ptr<zip_file_t, FileCloser>;

// A source over the bytes (not copied). The handle holds its own reference,
// so the source outlives an archive opened on it and the archive's new bytes
// can be read back after zip_close.
SourceHandle bufferSource(const QByteArray &bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.isEmpty() ? nullptr : bytes.constData(),
                                                    static_cast<zip_uint64_t>(bytes.size()), 0, &error);
    zip_error_fini(&error);
    return SourceHandle(source);
}

// A source over a copy of the bytes that the source owns. An archive that is
// written back into its source needs one: when libzip keeps the unchanged
// start of the archive it frees the old buffer, which must then be its own.
SourceHandle ownedBufferSource(const QByteArray &bytes)
{
    void *copy = std::malloc(static_cast<size_t>(bytes.size()));
    if (!copy)
        return nullptr;
    std::memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(copy, static_cast<zip_uint64_t>(bytes.size()), 1, &error);
    zip_error_fini(&error);
    if (!source)
        std::free(copy);
    return SourceHandle(source);
}

// The archive takes a reference of its own to the source and drops it when
// it is closed or discarded.
ArchiveHandle openArchive(zip_source_t *source, int flags)
{
    zip_source_keep(source);
    zip_error_t error;
    zip_error_init(&error);
    zip_t *archive = zip_open_from_source(source, flags, &error);
    zip_error_fini(&error);
    if (!archive)
        zip_source_free(source);
    return ArchiveHandle(archive);
}

// Writes the archive into its source and returns the source's new bytes;
// an empty result means failure.
QByteArray closeIntoBytes(ArchiveHandle archive, zip_source_t *source)
{
    if (zip_close(archive.get()) != 0)
        return {};
    archive.release();
    zip_stat_t stat;
    if (zip_source_open(source) != 0)
        return {};
    QByteArray bytes;
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        bytes.resize(static_cast<qsizetype>(stat.size));
        if (zip_source_read(source, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size))
            bytes.clear();
    }
    zip_source_close(source);
    return bytes;
}

bool addBuffer(zip_t *archive, const char *name, const std::string &content, DosTime stamp)
{
    zip_source_t *data = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!data)
        return false;
    const zip_int64_t index = zip_file_add(archive, name, data, 0);
    if (index < 0) {
        zip_source_free(data);
        return false;
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    return zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) == 0
           && zip_file_set_dostime(archive, entry, stamp.time, stamp.date, 0) == 0;
}

// The entry's content, refused as damaged when its stated size passes the
// limit (before anything is inflated) or its data do not match that size.
QByteArray readEntry(zip_t *archive, zip_uint64_t index)
{
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)
        || stat.size > kMaxPartBytes)
        throw DocxTemplateException(kDamagedPackage);
    FileHandle file(zip_fopen_index(archive, index, 0));
    if (!file)
        throw DocxTemplateException(kDamagedPackage);
    QByteArray content(static_cast<qsizetype>(stat.size), Qt::Uninitialized);
    for (qsizetype used = 0; used < content.size();) {
        const zip_int64_t read =
            zip_fread(file.get(), content.data() + used, static_cast<zip_uint64_t>(content.size() - used));
        if (read <= 0)
            throw DocxTemplateException(kDamagedPackage);
        used += static_cast<qsizetype>(read);
    }
    // Data beyond the stated size, or a wrong checksum (reported at the end).
    char beyond = 0;
    if (zip_fread(file.get(), &beyond, 1) != 0)
        throw DocxTemplateException(kDamagedPackage);
    return content;
}

std::filesystem::path filesystemPath(const QString &path)
{
    return QFileInfo(path).filesystemFilePath();
}

// The system's description of a failed call, as the C library gives it in
// errno, or as a std::error_code holds it (in the system's code page on
// Windows).
QString lastErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString errorCodeText(const std::error_code &error)
{
    return QString::fromLocal8Bit(error.message().c_str());
}

// The folder of the file and its missing ancestors; the failure names the
// file being written and the system's reason.
void createParentFolder(const QString &path)
{
    const QString parent = paths::dirname(path);
    if (QFileInfo(parent).isDir())
        return;
    std::error_code error;
    std::filesystem::create_directories(filesystemPath(parent), error);
    if (error || !QFileInfo(parent).isDir())
        throw FileSystemException(QStringLiteral("Не удалось создать папку для файла"), path,
                                  error ? errorCodeText(error) : QString());
}

// Forces what the system holds of the open file onto the disk; errno tells
// why not.
bool syncToDisk(QFile &file)
{
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Makes a rename in the folder last across a power failure. Best effort:
// the file itself is on the disk already, and Windows has no such call.
void syncFolder([[maybe_unused]] const QString &folder)
{
#ifndef Q_OS_WIN
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
#endif
}

// Writes the whole file (opened unbuffered), on the disk, or throws naming
// the shown path. A write that the system takes only in part (a disk that
// fills up on the way) is continued with the rest: the system then says why
// no more goes in, where the short write itself carries no reason. A file
// that was opened is closed in any case.
void writeSynced(QFile &file, const QByteArray &bytes, const QString &shownPath)
{
    const auto fail = [&shownPath](const QString &reason) {
        return FileSystemException(QStringLiteral("Не удалось записать файл"), shownPath, reason);
    };
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            throw fail(file.errorString());
        done += written;
    }
    if (!syncToDisk(file))
        throw fail(lastErrnoText());
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw fail(file.errorString());
}

} // namespace

QByteArray buildArchive(const std::vector<Part> &parts, DosTime stamp)
{
    const SourceHandle source = bufferSource({});
    ArchiveHandle archive = source ? openArchive(source.get(), ZIP_CREATE | ZIP_TRUNCATE) : nullptr;
    if (!archive)
        throw DocxTemplateException(kPackageFailed);
    for (const Part &part : parts) {
        if (!addBuffer(archive.get(), part.name, part.content, stamp))
            throw DocxTemplateException(kPackageFailed);
    }
    QByteArray bytes = closeIntoBytes(std::move(archive), source.get());
    if (bytes.isEmpty())
        throw DocxTemplateException(kPackageFailed);
    return bytes;
}

DocxPackage readDocxPackage(const QString &path)
{
    const QString normalized = paths::normalize(path);
    if (!QFileInfo(normalized).isFile()
        || toLowerFull(paths::extension(normalized)) != QStringLiteral(".docx"))
        throw DocxTemplateException(QStringLiteral("Выберите существующий файл DOCX."));
    QFile file(normalized);
    if (!file.open(QIODevice::ReadOnly))
        throw DocxTemplateException(kDamagedPackage);
    DocxPackage package;
    package.archive = file.readAll();
    // libzip takes zero bytes for an empty archive; they are no ZIP file.
    if (file.error() != QFileDevice::NoError || package.archive.isEmpty())
        throw DocxTemplateException(kDamagedPackage);
    // Not held open while it is taken apart: under Windows an open file
    // cannot be deleted or replaced.
    file.close();

    const SourceHandle source = bufferSource(package.archive);
    const ArchiveHandle archive = source ? openArchive(source.get(), ZIP_RDONLY) : nullptr;
    if (!archive)
        throw DocxTemplateException(kDamagedPackage);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (!name || std::string_view(name) != "word/document.xml")
            continue;
        package.documentIndex = index;
        package.documentXml = readEntry(archive.get(), index);
        // An empty main document is no XML document at all: the package is
        // damaged, whichever operation reads it.
        if (package.documentXml.isEmpty() || !QByteArrayView(package.documentXml).isValidUtf8())
            throw DocxTemplateException(kDamagedPackage);
        return package;
    }
    throw DocxTemplateException(QStringLiteral("В документе отсутствует word/document.xml."));
}

std::optional<QByteArray> readPart(const DocxPackage &package, const char *name)
{
    const SourceHandle source = bufferSource(package.archive);
    const ArchiveHandle archive = source ? openArchive(source.get(), ZIP_RDONLY) : nullptr;
    if (!archive)
        return std::nullopt;
    const zip_int64_t index = zip_name_locate(archive.get(), name, ZIP_FL_ENC_RAW);
    if (index < 0)
        return std::nullopt;
    try {
        return readEntry(archive.get(), static_cast<zip_uint64_t>(index));
    } catch (const DocxTemplateException &) {
        return std::nullopt;
    }
}

QByteArray replaceMainDocument(const DocxPackage &package, const QByteArray &documentXml)
{
    const SourceHandle source = ownedBufferSource(package.archive);
    ArchiveHandle archive = source ? openArchive(source.get(), 0) : nullptr;
    if (!archive)
        throw DocxTemplateException(kPackageFailed);
    const zip_uint64_t index = package.documentIndex;
    zip_stat_t original;
    if (zip_stat_index(archive.get(), index, 0, &original) != 0)
        throw DocxTemplateException(kPackageFailed);
    zip_source_t *data = zip_source_buffer(archive.get(), documentXml.constData(),
                                           static_cast<zip_uint64_t>(documentXml.size()), 0);
    if (!data)
        throw DocxTemplateException(kPackageFailed);
    if (zip_file_replace(archive.get(), index, data, 0) != 0) {
        zip_source_free(data);
        throw DocxTemplateException(kPackageFailed);
    }
    // A method libzip cannot write leaves its default, DEFLATE.
    if (zip_compression_method_supported(static_cast<zip_int32_t>(original.comp_method), 1))
        zip_set_file_compression(archive.get(), index, static_cast<zip_int32_t>(original.comp_method), 0);
    if ((original.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(archive.get(), index, original.mtime, 0) != 0)
        throw DocxTemplateException(kPackageFailed);
    QByteArray bytes = closeIntoBytes(std::move(archive), source.get());
    if (bytes.isEmpty())
        throw DocxTemplateException(kPackageFailed);
    return bytes;
}

void writeFileThroughTemporary(const QString &path, const QByteArray &bytes, std::stop_token stop)
{
    // Failures name the file the caller asked for, in the platform's form:
    // the temporary file is ours, not the operator's.
    const QString normalized = paths::normalize(path);
    const auto stopIfAsked = [&stop, &normalized] {
        if (stop.stop_requested())
            throw FileSystemException(QStringLiteral("Запись файла отменена"), normalized);
    };
    stopIfAsked();
    createParentFolder(normalized);
    QFile temporary(normalized + QStringLiteral(".tmp"));
    // Opening may wait as long as the file system does (a share that stopped
    // answering, a FIFO that nobody reads).
    if (!temporary.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw FileSystemException(QStringLiteral("Не удалось записать файл"), normalized,
                                  temporary.errorString());
    try {
        stopIfAsked();
        writeSynced(temporary, bytes, normalized);
        stopIfAsked();
        std::error_code error;
        std::filesystem::rename(filesystemPath(temporary.fileName()), filesystemPath(normalized), error);
        if (error)
            throw FileSystemException(QStringLiteral("Не удалось заменить файл"), normalized,
                                      errorCodeText(error));
    } catch (...) {
        // A partial file (a full disk) or a complete one that could not take
        // the place of the target: neither is of any use.
        temporary.close();
        temporary.remove();
        throw;
    }
    syncFolder(paths::dirname(normalized));
}

} // namespace nuv::docx_package
