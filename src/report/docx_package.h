#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// ZIP handling of Word packages and the file writes of the DOCX writer and
// the template service.
namespace nuv::docx_package {

// One part of a package being built.
struct Part {
    const char *name;
    std::string content;
};

// Date and time in the two 16-bit fields of a ZIP entry.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// A ZIP archive holding the parts in order, each DEFLATE-compressed and
// stamped with the given time.
QByteArray buildArchive(const std::vector<Part> &parts, DosTime stamp);

// The largest unpacked part that is read: a main document of a real report
// takes a few megabytes, while a part that inflates past this is damaged or
// built to exhaust memory (inspection holds a multiple of the part).
inline constexpr std::uint64_t kMaxPartBytes = 16u << 20;

// A template package read into memory: the archive's bytes and the main
// document part.
struct DocxPackage {
    QByteArray archive;
    std::uint64_t documentIndex = 0;
    QByteArray documentXml;
};

// Reads the package at the path and the UTF-8 text of its
// "word/document.xml". Throws DocxTemplateException with the user texts for
// a missing file or a wrong extension, a package without a main document,
// and a damaged, encrypted or unreadable package; a main document larger
// than kMaxPartBytes unpacked counts as damaged and is refused before it is
// inflated.
DocxPackage readDocxPackage(const QString &path);

// The content of the package's file entry with that name; none when there
// is no such entry, it cannot be read or it is larger than kMaxPartBytes.
std::optional<QByteArray> readPart(const DocxPackage &package, const char *name);

// The package with its main document replaced. Every other entry is copied
// as it is stored (compressed data, name, order, attributes, time); the main
// document keeps its name, position, attributes, time and compression method.
// Throws DocxTemplateException "Не удалось сформировать DOCX." on failure.
QByteArray replaceMainDocument(const DocxPackage &package, const QByteArray &documentXml);

// Writes the bytes to "<path>.tmp" in the same folder, forces them onto the
// disk, then puts that file in the place of the path in one rename: a crash
// or a failure at any point leaves the previous file untouched, and a
// failure removes the temporary file again. Creates missing folders. Throws
// FileSystemException naming the path (normalised, in the platform's form)
// with the system's reason, a full disk included.
//
// A stop requested from another thread (a caller that gave up waiting on a
// file system that stopped answering) calls the write off at its next step:
// it stops before it writes into the temporary file it has opened and
// before that file would take the place of the path, removes the temporary
// file and throws FileSystemException. A write that has begun to rename
// goes on to its end.
void writeFileThroughTemporary(const QString &path, const QByteArray &bytes, std::stop_token stop = {});

} // namespace nuv::docx_package
