/*
 * Helpers for tests that build, damage and inspect .docx packages. One group joins small
 * WordprocessingML fragments into a body, wraps it in the parts a package needs and writes the zip
 * through libzip. The other goes the opposite way: it unzips an entry, parses it with pugixml and
 * reduces the tree to names, text or lines that a test can compare. Failures are reported through
 * gtest from inside the helpers, and an ASSERT leaves only the helper it stands in, so the calling
 * test goes on unless it checks for the failure. The rest limits file sizes, checks child element
 * order and runs LibreOffice on finished documents.
 */
#include "docx_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <zip.h>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

#include <csignal>

#include <algorithm>
#include <map>
#include <memory>

namespace nuv::test {

namespace {

// libzip takes file names in UTF-8 on Windows, in the file system's encoding
// elsewhere.
QByteArray zipFileName(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

} // namespace

QString fixturePath(const QString &name)
{
    // NUV_REPORT_FIXTURES has to be a string literal, since it is joined to the slash at compile
    // time; name is then relative to that folder.
    return QStringLiteral(NUV_REPORT_FIXTURES "/") + name;
}

// Replaces whatever file is at path and creates missing parent folders. It returns void because
// gtest's ASSERT macros need that. Entries are written in the order given, which lets a test
// control the layout of the package.
void writeZip(const QString &path, const std::vector<ZipEntry> &entries)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    int error = 0;
    zip_t *archive = zip_open(zipFileName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const ZipEntry &entry : entries) {
        // A name ending in a slash, such as "word/", becomes a folder entry; its content and
        // deflate flag are ignored.
        if (entry.name.ends_with('/')) {
            ASSERT_GE(zip_dir_add(archive, entry.name.c_str(), 0), 0);
            continue;
        }
        // The last argument 0 means libzip neither copies nor frees the buffer. It reads the bytes
        // only in zip_close, so entries must stay alive and unchanged until then; the const
        // reference held by the caller covers that.
        zip_source_t *source = zip_source_buffer(archive, entry.content.constData(), entry.content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
        // With flags 0 zip_file_add refuses a name that is already in the archive and returns -1,
        // so a duplicate entry fails here instead of replacing the earlier one.
        ASSERT_GE(index, 0);
        zip_set_file_compression(archive, index, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // Compression and writing happen here, so errors such as a full disk or a file size limit show
    // up in this call rather than in the loop.
    ASSERT_EQ(zip_close(archive), 0);
}

// Returns each entry both as stored in the archive and as unpacked, in archive order. It returns a
// value, so it can use only EXPECT, and an archive that does not open gives a failure plus an
// empty list.
std::vector<ZipEntryInfo> readZip(const QString &path)
{
    std::vector<ZipEntryInfo> result;
    int error = 0;
    zip_t *archive = zip_open(zipFileName(path).constData(), ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr) << path.toStdString();
    if (!archive)
        return result;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        ZipEntryInfo info;
        info.name = stat.name;
        info.method = stat.comp_method;
        info.modified = stat.mtime;
        zip_uint8_t system = 0;
        zip_file_get_external_attributes(archive, i, 0, &system, &info.externalAttributes);
        // Two passes over the same entry: with ZIP_FL_COMPRESSED libzip hands out the raw stored
        // bytes, comp_size long, and with 0 it unpacks them to size bytes. For a stored,
        // unencrypted entry both results are equal.
        for (const zip_flags_t flags : {zip_flags_t(ZIP_FL_COMPRESSED), zip_flags_t(0)}) {
            QByteArray &target = flags ? info.storedBytes : info.content;
            target.resize(static_cast<qsizetype>(flags ? stat.comp_size : stat.size));
            // Folder entries and empty files have nothing to read, so they keep an empty array
            // without being opened.
            if (target.isEmpty())
                continue;
            zip_file_t *file = zip_fopen_index(archive, i, flags);
            EXPECT_NE(file, nullptr);
            if (file) {
                // The buffer has exactly the expected length, so a short read or an error (-1)
                // makes the comparison fail.
                EXPECT_EQ(zip_fread(file, target.data(), target.size()), target.size());
                zip_fclose(file);
            }
        }
        result.push_back(std::move(info));
    }
    // The archive was only read, so it is dropped without the write step of zip_close.
    zip_discard(archive);
    return result;
}

// Unpacks the whole archive and returns the first entry whose name matches exactly, including
// case. A missing entry is a test failure and gives an empty array, so a caller cannot tell it
// from an empty entry by the result alone.
QByteArray readZipEntry(const QString &path, const std::string &name)
{
    for (const ZipEntryInfo &entry : readZip(path)) {
        if (entry.name == name)
            return entry.content;
    }
    ADD_FAILURE() << "no entry " << name << " in " << path.toStdString();
    return {};
}

// Builds the smallest package used here: content types, the root relationship and the main
// document. bodyXml goes in unescaped and must use the w: prefix, the only one declared on the
// root. Entries in parts come after the three fixed ones and must not repeat their names, or
// writeZip fails.
void writeWordDocument(const QString &path, const QString &bodyXml, const std::vector<ZipEntry> &parts)
{
    const QByteArray document =
        QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                          "<w:document xmlns:w=\"")
        + kWordNamespace + "\"><w:body>" + bodyXml.toUtf8() + "</w:body></w:document>";
    // The three parts depend on each other: the relationship target "word/document.xml" must match
    // the entry name, and the Override must name the same part with a leading slash.
    std::vector<ZipEntry> entries{
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
         "Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
         "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", document}};
    entries.insert(entries.end(), parts.begin(), parts.end());
    writeZip(path, entries);
}

// Text and style are inserted as they are, so a caller must escape characters such as & and <
// first. An empty style leaves out the properties and an empty text leaves out the run; with both
// empty the result is a bare "<w:p></w:p>".
QString paragraphXml(const QString &text, const QString &style)
{
    QString properties =
        style.isEmpty() ? QString() : QStringLiteral("<w:pPr><w:pStyle w:val=\"%1\"/></w:pPr>").arg(style);
    QString run = text.isEmpty() ? QString() : QStringLiteral("<w:r><w:t>%1</w:t></w:r>").arg(text);
    return QStringLiteral("<w:p>") + properties + run + QStringLiteral("</w:p>");
}

// Wraps content, which is ready XML, in a content control that can be found by its tag.
QString areaXml(const QString &tag, const QString &content)
{
    // The two-argument form of arg fills both places in one pass, so a "%1" inside tag or content
    // stays as it is. Chained calls would replace it.
    return QStringLiteral("<w:sdt><w:sdtPr><w:alias w:val=\"x\"/><w:tag w:val=\"%1\"/></w:sdtPr>"
                          "<w:sdtContent>%2</w:sdtContent></w:sdt>")
        .arg(tag, content);
}

// Rows may differ in length. An empty cell still gets a paragraph, because Word requires each cell
// to contain one.
QString tableXml(const QList<QStringList> &rows)
{
    QString xml = QStringLiteral("<w:tbl>");
    for (const QStringList &row : rows) {
        xml += QStringLiteral("<w:tr>");
        for (const QString &cell : row)
            xml += QStringLiteral("<w:tc>") + paragraphXml(cell) + QStringLiteral("</w:tc>");
        xml += QStringLiteral("</w:tr>");
    }
    return xml + QStringLiteral("</w:tbl>");
}

// Puts one run under depth nested smartTag elements, to exercise code that walks the tree. Depth 2
// gives p, smartTag, smartTag, r, t, and depth 0 a plain paragraph.
QString deeplyNestedParagraphXml(int depth)
{
    return QStringLiteral("<w:p>") + QStringLiteral("<w:smartTag>").repeated(depth)
           + QStringLiteral("<w:r><w:t>x</w:t></w:r>") + QStringLiteral("</w:smartTag>").repeated(depth)
           + QStringLiteral("</w:p>");
}

#ifndef Q_OS_WIN
// Lowers only the soft limit. The hard limit stays as it was, which is what allows an unprivileged
// process to raise the soft one again in the destructor. The limit and the signal handler belong
// to the whole process, so while the object lives other files written by the test are limited too.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    previous_ = limit.rlim_cur;
    // Past the limit write() fails with EFBIG, unless the signal the system
    // sends first ends the process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// The limit goes back before the signal handler, so there is no moment when the low limit is
// active and SIGXFSZ could end the process. Nested objects must be destroyed in reverse order,
// since each restores what it found.
FileSizeLimit::~FileSizeLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previous_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler_);
}
#endif

// Includes hidden files, so leftover temporary files show up as well, and sorts by name so that
// the result can be compared with a fixed list.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void loadMainDocument(pugi::xml_document &document, const QString &path)
{
    const QByteArray xml = readZipEntry(path, "word/document.xml");
    // parse_ws_pcdata keeps text made only of white space, which pugixml drops by default; without
    // it a run holding a single space would read as empty. load_buffer makes its own copy, so xml
    // may go out of scope afterwards.
    const pugi::xml_parse_result result =
        document.load_buffer(xml.constData(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    ASSERT_TRUE(result) << result.description();
}

// Cuts off the namespace prefix: "w:pPr" becomes "pPr", and a name without a colon is returned
// whole. Lookups built on this do not depend on the prefix a writer chose, but they also cannot
// tell apart equal names from two namespaces.
std::string localPart(const char *name)
{
    const std::string full(name);
    const size_t colon = full.find(':');
    return colon == std::string::npos ? full : full.substr(colon + 1);
}

// Collects matches at any depth in document order, a parent before its descendants. The node
// itself is not considered, and the search continues inside a match, so nested tables or
// paragraphs are found too.
std::vector<pugi::xml_node> elements(pugi::xml_node node, const std::string &local)
{
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element)
            continue;
        if (localPart(item.name()) == local)
            found.push_back(item);
        const auto below = elements(item, local);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// Looks at direct children only, unlike elements(), and returns the first match. The null node
// returned otherwise can be passed on to these helpers, which then find nothing.
pugi::xml_node child(pugi::xml_node node, const std::string &local)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_element && localPart(item.name()) == local)
            return item;
    }
    return {};
}

QStringList childNames(pugi::xml_node node)
{
    QStringList names;
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_element)
            names << QString::fromStdString(localPart(item.name()));
    }
    return names;
}

// Gives an empty string both for a missing attribute and for one with an empty value.
QString attributeValue(pugi::xml_node node, const std::string &local)
{
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (localPart(attribute.name()) == local)
            return QString::fromUtf8(attribute.value());
    }
    return {};
}

// Joins the t elements at any depth below node, including those in links or nested tables. Tabs
// and line breaks are separate elements and leave no trace here; paragraphTexts() keeps them.
QString textOf(pugi::xml_node node)
{
    QString text;
    for (const pugi::xml_node t : elements(node, "t"))
        text += QString::fromUtf8(t.text().get());
    return text;
}

namespace {

using Sequence = std::vector<std::string>;

// Maps a parent's local name to its children in the order they must appear. The position in the
// list is the rank that expectSchemaOrder() compares, so inserting a name in the wrong place
// changes which documents pass.
const std::map<std::string, Sequence> &schemaSequences()
{
    static const std::map<std::string, Sequence> sequences = {
        {"pPr",
         {"pStyle",
          "keepNext",
          "keepLines",
          "pageBreakBefore",
          "framePr",
          "widowControl",
          "numPr",
          "suppressLineNumbers",
          "pBdr",
          "shd",
          "tabs",
          "suppressAutoHyphens",
          "kinsoku",
          "wordWrap",
          "overflowPunct",
          "topLinePunct",
          "autoSpaceDE",
          "autoSpaceDN",
          "bidi",
          "adjustRightInd",
          "snapToGrid",
          "spacing",
          "ind",
          "contextualSpacing",
          "mirrorIndents",
          "suppressOverlap",
          "jc",
          "textDirection",
          "textAlignment",
          "textboxTightWrap",
          "outlineLvl",
          "divId",
          "cnfStyle",
          "rPr",
          "sectPr",
          "pPrChange"}},
        {"rPr",
         {"ins",
          "del",
          "moveFrom",
          "moveTo",
          "rStyle",
          "rFonts",
          "b",
          "bCs",
          "i",
          "iCs",
          "caps",
          "smallCaps",
          "strike",
          "dstrike",
          "outline",
          "shadow",
          "emboss",
          "imprint",
          "noProof",
          "snapToGrid",
          "vanish",
          "webHidden",
          "color",
          "spacing",
          "w",
          "kern",
          "position",
          "sz",
          "szCs",
          "highlight",
          "u",
          "effect",
          "bdr",
          "shd",
          "fitText",
          "vertAlign",
          "rtl",
          "cs",
          "em",
          "lang",
          "eastAsianLayout",
          "specVanish",
          "oMath",
          "rPrChange"}},
        {"tblPr",
         {"tblStyle", "tblpPr", "tblOverlap", "bidiVisual", "tblStyleRowBandSize", "tblStyleColBandSize",
          "tblW", "jc", "tblCellSpacing", "tblInd", "tblBorders", "shd", "tblLayout", "tblCellMar", "tblLook",
          "tblCaption", "tblDescription", "tblPrChange"}},
        {"tcPr",
         {"cnfStyle", "tcW", "gridSpan", "hMerge", "vMerge", "tcBorders", "shd", "noWrap", "tcMar",
          "textDirection", "tcFitText", "vAlign", "hideMark"}},
        {"tblBorders", {"top", "left", "start", "bottom", "right", "end", "insideH", "insideV"}},
        {"tblCellMar", {"top", "left", "start", "bottom", "right", "end"}},
        {"pBdr", {"top", "left", "bottom", "right", "between", "bar"}},
        {"sectPr",
         {"headerReference", "footerReference", "footnotePr",      "endnotePr",   "type",          "pgSz",
          "pgMar",           "paperSrc",        "pgBorders",       "lnNumType",   "pgNumType",     "cols",
          "formProt",        "vAlign",          "noEndnote",       "titlePg",     "textDirection", "bidi",
          "rtlGutter",       "docGrid",         "printerSettings", "sectPrChange"}},
        {"style", {"name",          "aliases",
                   "basedOn",       "next",
                   "link",          "autoRedefine",
                   "hidden",        "uiPriority",
                   "semiHidden",    "unhideWhenUsed",
                   "qFormat",       "locked",
                   "personal",      "personalCompose",
                   "personalReply", "rsid",
                   "pPr",           "rPr",
                   "tblPr",         "trPr",
                   "tcPr",          "tblStylePr"}},
        {"lvl",
         {"start", "numFmt", "lvlRestart", "pStyle", "isLgl", "suff", "lvlText", "lvlPicBulletId", "legacy",
          "lvlJc", "pPr", "rPr"}},
        {"numbering", {"numPicBullet", "abstractNum", "num", "numIdMacAtCleanup"}},
        {"docDefaults", {"rPrDefault", "pPrDefault"}},
        {"sdtPr", {"rPr", "alias", "tag", "id", "lock"}},
        {"sdt", {"sdtPr", "sdtEndPr", "sdtContent"}},
        {"tbl", {"bookmarkStart", "tblPr", "tblGrid", "tr"}},
        {"tr", {"tblPrEx", "trPr", "tc"}},
    };
    return sequences;
}

// Property elements that must be the first child of their parent.
const std::map<std::string, std::string> &leadingProperties()
{
    static const std::map<std::string, std::string> leading = {
        {"p", "pPr"}, {"r", "rPr"}, {"tc", "tcPr"}, {"tbl", "tblPr"}};
    return leading;
}

} // namespace

// Checks the descendants of node, not the order of node's own children, so pass the document or a
// parent of the element in question. Each parent is checked by its local name alone, and the
// recursion also enters elements that have no entry in the tables.
void expectSchemaOrder(pugi::xml_node node)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element)
            continue;
        const std::string local = localPart(item.name());
        const QStringList names = childNames(item);
        if (const auto sequence = schemaSequences().find(local); sequence != schemaSequences().end()) {
            // Ranks must never fall. In a tcPr, tcW (1), shd (6), vAlign (11) passes, while shd
            // (6) followed by tcW (1) fails. Equal ranks are fine, as with repeated tr elements in
            // a table.
            size_t last = 0;
            for (const QString &name : names) {
                const auto found =
                    std::find(sequence->second.begin(), sequence->second.end(), name.toStdString());
                // Names absent from the list are skipped without a failure, so extension elements
                // may stand anywhere.
                if (found == sequence->second.end())
                    continue;
                const auto rank = static_cast<size_t>(found - sequence->second.begin());
                EXPECT_GE(rank, last) << local << " has " << names.join(u',').toStdString();
                // Keeps the highest rank seen, so an element out of place does not lower the bar
                // for those after it.
                last = std::max(last, rank);
            }
        }
        if (const auto leading = leadingProperties().find(local); leading != leadingProperties().end()) {
            // indexOf gives -1 when the property element is absent and 0 when it comes first; both
            // are allowed.
            const qsizetype position = names.indexOf(QString::fromStdString(leading->second));
            EXPECT_TRUE(position <= 0) << local << " has " << names.join(u',').toStdString();
        }
        expectSchemaOrder(item);
    }
}

// Flattens the body into lines for comparison. A table with two rows of two cells gives "[table]",
// "a | b", "c | d"; other blocks appear as their name in brackets, such as "[sdt]", and the
// closing sectPr is left out.
QStringList bodyLines(const QString &path)
{
    pugi::xml_document document;
    loadMainDocument(document, path);
    QStringList lines;
    // at(0) throws when there is no body, which also stops the test if loadMainDocument() failed
    // and left the document empty.
    const pugi::xml_node body = elements(document, "body").at(0);
    for (pugi::xml_node item = body.first_child(); item; item = item.next_sibling()) {
        const std::string local = localPart(item.name());
        if (local == "p") {
            lines << textOf(item);
        } else if (local == "tbl") {
            lines << QStringLiteral("[table]");
            // The search goes to any depth, so rows of a table inside a cell get lines of their
            // own in addition to their text in the outer cell.
            for (const pugi::xml_node row : elements(item, "tr")) {
                QStringList cells;
                for (const pugi::xml_node cell : elements(row, "tc"))
                    cells << textOf(cell);
                lines << cells.join(QStringLiteral(" | "));
            }
        } else if (local != "sectPr") {
            lines << QStringLiteral("[") + QString::fromStdString(local) + QStringLiteral("]");
        }
    }
    return lines;
}

namespace {

// Descends only into runs. That keeps a tab element listed under the paragraph's tab stop settings
// from being taken for a tab character, but text inside links or other wrappers is not collected
// either.
void appendRunText(QString &text, pugi::xml_node node)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        const std::string local = localPart(item.name());
        if (local == "t")
            text += QString::fromUtf8(item.child_value());
        else if (local == "br" || local == "cr")
            text += QLatin1Char('\n');
        else if (local == "tab")
            text += QLatin1Char('\t');
        else if (local == "r")
            appendRunText(text, item);
    }
}

} // namespace

// Gives one string for each paragraph directly under the body, empty ones included, with breaks as
// "\n" and tabs as "\t". Paragraphs in tables and content controls are passed over.
QStringList paragraphTexts(const QString &path)
{
    pugi::xml_document document;
    loadMainDocument(document, path);
    QStringList texts;
    const pugi::xml_node body = elements(document, "body").at(0);
    for (pugi::xml_node item = body.first_child(); item; item = item.next_sibling()) {
        if (localPart(item.name()) != "p")
            continue;
        QString text;
        appendRunText(text, item);
        texts << text;
    }
    return texts;
}

// Texts that Markdown could read as markup, for checking that they come through literally. The
// order matters: the table header row comes right before its delimiter row, and a plain word right
// before "===", which together would form a table and a heading. The last two contain a line break
// and a tab.
QStringList markdownSignificantUtterances()
{
    return {
        QStringLiteral("5*3*2=30"),
        QStringLiteral("*деньги*"),
        QStringLiteral("да_или_нет"),
        QStringLiteral("**жирно** и __тоже__"),
        QStringLiteral("код `ls -la` и ``два``"),
        QStringLiteral("# заголовок"),
        QStringLiteral("###### шестой"),
        QStringLiteral("#хэштег"),
        QStringLiteral("- пункт"),
        QStringLiteral("+ плюс"),
        QStringLiteral("* звёздочка"),
        QStringLiteral("1. первый"),
        QStringLiteral("2) второй"),
        QStringLiteral("> цитата"),
        QStringLiteral(">без пробела"),
        QStringLiteral("| Тема | Ответ |"),
        QStringLiteral("| --- | --- |"),
        QStringLiteral("|"),
        QStringLiteral("---"),
        QStringLiteral("***"),
        QStringLiteral("___"),
        QStringLiteral("```"),
        QStringLiteral("``` python"),
        QStringLiteral("Текст"),
        QStringLiteral("==="),
        QStringLiteral("\\*не курсив\\* и a \\| b"),
        QStringLiteral("<br> и <b>тег</b> & &amp; \"кавычки\" 'апостроф'"),
        QStringLiteral("[ссылка](http://example.invalid) ![рисунок](x.png) ~~зачёркнуто~~"),
        QStringLiteral("😀*эмодзи*😀 ~ ^ = + ! [ ] { } ( )"),
        QStringLiteral("первая строка\n- вторая строка"),
        QStringLiteral("колонка\tчерез табуляцию"),
    };
}

// Needs soffice on the search path. The separate profile folder keeps the run apart from the
// user's settings and from an instance already open. Only the end of the process and its exit code
// are checked, so the caller has to look for the output files.
void convertWithLibreOffice(const QStringList &documents, const QString &filter, const QString &outputFolder,
                            const QString &profileFolder)
{
    constexpr int kConversionTimeoutMs = 120'000;
    QStringList arguments{QStringLiteral("-env:UserInstallation=")
                              + QUrl::fromLocalFile(profileFolder).toString(),
                          QStringLiteral("--headless"),
                          QStringLiteral("--convert-to"),
                          filter,
                          QStringLiteral("--outdir"),
                          outputFolder};
    arguments += documents;
    QProcess soffice;
    // Error output joins standard output, so the message of a failed conversion contains both.
    soffice.setProcessChannelMode(QProcess::MergedChannels);
    soffice.start(QStringLiteral("soffice"), arguments);
    // Also false when the program could not be started, not only after the 120 seconds have
    // passed.
    ASSERT_TRUE(soffice.waitForFinished(kConversionTimeoutMs)) << "soffice did not finish";
    ASSERT_EQ(soffice.exitCode(), 0) << soffice.readAll().toStdString();
}

// Reduces exported text to what can be compared: the byte order mark goes, blank lines are
// dropped, and simplified() trims each line, including a trailing carriage return, and turns inner
// runs of white space into one space. " a \t b\r" becomes "a b".
QStringList libreOfficeTextLines(const QString &textFile)
{
    QFile file(textFile);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QStringList lines;
    for (const QString &line :
         QString::fromUtf8(file.readAll()).remove(QChar(0xFEFF)).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines << line.simplified();
    }
    return lines;
}

} // namespace nuv::test
