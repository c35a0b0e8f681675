#pragma once

#include "docx_template_exception.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace nuv {

// Report templates: Word documents in which the «Результаты» area (exactly
// one) and the optional «Вопросы» area are marked as block-level content
// controls directly in the body, recognised by their tags
// "polygraph.results" and "polygraph.questions". A body paragraph that holds
// nothing but such a control (LibreOffice writes its controls inside
// paragraphs) is an area too, with that paragraph as its one block.

enum class DocxBlockKind { paragraph, table, unsupported };

// One top-level block of a template body, as shown to the operator.
struct DocxTemplateBlock {
    DocxBlockKind kind = DocxBlockKind::unsupported;
    QString text;
    // For a table: the cell texts of each row; empty for other kinds.
    QList<QStringList> rows;

    bool operator==(const DocxTemplateBlock &) const = default;
};

// Blocks start to end, inclusive. end == start - 1 is an empty range: an
// insertion point above block start.
struct DocxBlockRange {
    int start = 0;
    int end = -1;

    bool overlaps(const DocxBlockRange &other) const { return !(other.end < start || end < other.start); }
    bool operator==(const DocxBlockRange &) const = default;
};

struct DocxTemplateInspection {
    QList<DocxTemplateBlock> blocks;
    std::optional<DocxBlockRange> resultsRange;
    std::optional<DocxBlockRange> questionsRange;
    // Problems that did not stop the inspection (Russian texts).
    QStringList errors;

    // The non-empty trimmed texts of the range's blocks, separated by an
    // empty line; the empty text for none.
    QString textForRange(const std::optional<DocxBlockRange> &range) const;
};

struct DocxTemplateInfo {
    QString path; // normalised
    QString name; // file name without extension
    bool isBase = false;
    bool hasQuestions = false;

    bool operator==(const DocxTemplateInfo &) const = default;
};

// The template service. It keeps no state between calls: every operation
// reads the files it needs afresh. The operations block while they read and
// write; all failures are exceptions (DocxTemplateException with the user
// text, FileSystemException for the file system).
class DocxTemplateService {
public:
    // The service over the application's templates folder.
    DocxTemplateService();
    // The service over the given templates folder.
    explicit DocxTemplateService(QString templatesDirectory);

    const QString &templatesDirectory() const { return templatesDirectory_; }

    // Blocks, areas and problems of a template; with requireResults a missing
    // «Результаты» area is one of the problems.
    DocxTemplateInspection inspect(const QString &path, bool requireResults = false) const;

    // Writes a copy of the source (which may be the output itself) whose body
    // holds exactly the given areas; areas it had are dissolved.
    void saveMarkedTemplate(const QString &outputPath, const std::optional<DocxBlockRange> &questions,
                            const DocxBlockRange &results, const QString &sourcePath) const;

    // The usable templates of the folder, the base template first, then by
    // name in lower case. Makes sure the base template exists first.
    QList<DocxTemplateInfo> loadTemplates(const QString &programDirectory) const;

    // The base template "base_template.docx" of the templates folder: kept
    // when usable, else copied from the program folder's
    // "templates/base_template.docx" when that is usable, else generated.
    QString ensureBaseTemplate(const QString &programDirectory) const;

    // Writes the report document: a copy of the template whose «Результаты»
    // area holds the results Markdown and whose «Вопросы» area (when there is
    // one) the questions Markdown, both in the look of the text around them;
    // the areas themselves are removed. A stop requested meanwhile calls the
    // write off (docx_package::writeFileThroughTemporary).
    void exportWithTemplate(const QString &outputPath, const QString &questionsMarkdown,
                            const QString &resultsMarkdown, const QString &templatePath,
                            std::stop_token stop = {}) const;

    // The file name of a new template typed by the operator: lower case,
    // blanks and forbidden characters made "_", ".docx" appended.
    static QString safeTemplateFileName(const QString &name);

private:
    QString templatesDirectory_;
};

} // namespace nuv
