#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Builds and reads Word packages for the report tests with libzip and
// pugixml directly, so the checks do not rely on the code under test.
namespace nuv::test {

inline constexpr const char *kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// ZIP compression methods.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

QString fixturePath(const QString &name);

struct ZipEntry {
    std::string name;
    QByteArray content;
    bool deflate = true;
};

void writeZip(const QString &path, const std::vector<ZipEntry> &entries);

// The stored facts of one entry, for comparing packages.
struct ZipEntryInfo {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t externalAttributes = 0;
    std::int64_t modified = 0;
    QByteArray storedBytes; // the entry's data as stored (compressed)
    QByteArray content;     // decompressed
};

std::vector<ZipEntryInfo> readZip(const QString &path);
QByteArray readZipEntry(const QString &path, const std::string &name);

// A Word package whose body holds the given XML; the root declares "w".
// Further parts go after the main document.
void writeWordDocument(const QString &path, const QString &bodyXml, const std::vector<ZipEntry> &parts = {});

// Small pieces of body XML.
QString paragraphXml(const QString &text, const QString &style = {});
QString areaXml(const QString &tag, const QString &content);
QString tableXml(const QList<QStringList> &rows);
// A paragraph whose run sits inside elements nested to the given depth.
QString deeplyNestedParagraphXml(int depth);

// While it lives, no file of this process can grow past the given size: a
// write beyond it fails as on a full disk, after the bytes that fit. POSIX
// only (a file size limit of the process); Windows has no such limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    std::uint64_t previous_;
    void (*previousHandler_)(int);
};

// The names in the folder, hidden ones included.
QStringList folderEntries(const QString &folder);

// The main document of a package, parsed.
void loadMainDocument(pugi::xml_document &document, const QString &path);

// The local part of a qualified name.
std::string localPart(const char *name);

// The elements with the local name below the node, in document order.
std::vector<pugi::xml_node> elements(pugi::xml_node node, const std::string &local);

// The first child element with the local name.
pugi::xml_node child(pugi::xml_node node, const std::string &local);

// The local names of the child elements.
QStringList childNames(pugi::xml_node node);

// The value of the first attribute with the local name.
QString attributeValue(pugi::xml_node node, const std::string &local);

// The texts of the "t" elements below the node, joined.
QString textOf(pugi::xml_node node);

// Checks, below the node, that the children of property elements (pPr,
// rPr, tblPr, tcPr, sectPr, styles, list levels, ...) come in the order the
// WordprocessingML schema requires, and that paragraph, run, cell and table
// properties come first in their parents.
void expectSchemaOrder(pugi::xml_node node);

// The body's paragraphs and tables as text lines: a paragraph's text, or
// "[table]" followed by its cells "a | b" row by row.
QStringList bodyLines(const QString &path);

// The body's paragraphs as a reader takes their text: the runs' texts in
// order, a line break element as "\n" and a tab element as "\t". Tables and
// other elements are left out.
QStringList paragraphTexts(const QString &path);

// Utterances an examiner may well type, each holding a character or a line
// start that Markdown reads as markup: emphasis, code, headings, list items,
// quotes, rules, fences, table rows and their separator line, escapes, HTML,
// links, a line break and a tab inside one utterance.
QStringList markdownSignificantUtterances();

// Converts the documents with LibreOffice headless (soffice) into the output
// folder, in one run with a profile of the caller's own; fails the test when
// soffice does not end in two minutes or ends with an error.
void convertWithLibreOffice(const QStringList &documents, const QString &filter, const QString &outputFolder,
                            const QString &profileFolder);

// The text LibreOffice wrote into a text file: non-empty lines, white-space
// runs made one space.
QStringList libreOfficeTextLines(const QString &textFile);

} // namespace nuv::test
