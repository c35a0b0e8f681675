#pragma once

// The file work of the template wizard, without any screen: the rules for a
// template's name, writing a marked template into the templates folder, and
// the sample report with its private folder. Everything here blocks and
// throws (DocxTemplateException with the operator's text, FileSystemException
// for the file system); the wizard runs it on a pool thread.

#include "report/docx_template.h"
#include "workspace/postprocessing_screen_state.h"

#include <QString>

#include <optional>

namespace nuv {

// What the markup editor hands back on "Сохранить шаблон".
struct TemplateEditorResult {
    QString name; // trimmed
    DocxBlockRange results;
    std::optional<DocxBlockRange> questions;

    bool operator==(const TemplateEditorResult &) const = default;
};

inline constexpr char16_t kReservedTemplateNameMessage[] =
    u"Имя base_template зарезервировано для базового шаблона.";
inline constexpr char16_t kTemplateNameTakenMessage[] = u"Шаблон с таким названием уже существует.";

// The longest file name of a template without ".docx", in UTF-16 code units:
// a Cyrillic name of this length stays well inside the 255 bytes a Linux
// file name may take and leaves room for the folder within the Windows path
// limit.
inline constexpr qsizetype kTemplateFileStemLimit = 110;

// Why a template of that name cannot be saved into the folder, or none. The
// rules, in order: the reserved base template name, a name Windows keeps for
// a device ("con", "nul", "com1", ...), a file name over the limit, and a
// file that exists already, unless it is the edited template's own.
std::optional<QString> templateNameProblem(const QString &templatesFolder, const QString &name,
                                           const std::optional<DocxTemplateInfo> &existing);

struct TemplateSaveRequest {
    QString templatesFolder;
    QString sourcePath;
    TemplateEditorResult result;
    std::optional<DocxTemplateInfo> existing;
};

// Writes the marked template into the templates folder and returns its path.
// The copy is marked and inspected in a staging folder first and takes the
// target's place only when it inspects as a usable template, so a template
// being edited is never replaced by one the list would drop. Renaming an
// edited template removes its former file afterwards.
QString saveTemplateFile(const DocxTemplateService &service, const TemplateSaveRequest &request);

// ---- Sample report ------------------------------------------------------

// The demonstration report for the presentation, as the Markdown the model
// would give (a remarks section included, which the sample drops).
QString sampleReportMarkdown(ReportPresentation presentation);
// The three demonstration questions, one paragraph each.
QString sampleQuestionsMarkdown();

// The longest file name safeDocxFileName keeps before ".docx".
inline constexpr qsizetype kDocxFileNameLimit = 110;

// "<name>_пример_<milliseconds>.docx", made safe for Windows. A long name is
// cut so that the time stamp always stays whole: two samples never share a
// file (the earlier one may still be open in Word).
QString sampleReportFileName(const QString &templateName, qint64 msecsSinceEpoch);

struct SampleReportRequest {
    QString previewFolder;
    QString sourcePath;
    DocxBlockRange results;
    std::optional<DocxBlockRange> questions;
    QString templateName; // trimmed
    qint64 msecsSinceEpoch = 0;
    ReportPresentation presentation = ReportPresentation::table;
};

// Writes "marked_template.docx" (the source with the areas marked) and the
// sample report filled from it into the preview folder; returns the sample
// report's path. The source is only read.
QString writeSampleReport(const DocxTemplateService &service, const SampleReportRequest &request);

// The folder of the sample reports, private to the user, created when
// missing. On Windows "polygraph_template_preview" in the user's temporary
// folder. Elsewhere the same name inside the user's private runtime folder
// (the runtime location, or the shared temporary folder, or the user's
// cache, each checked to be a real folder of ours closed to everyone else):
// no other local user can read the samples or plant a link there that would
// make us write through it. Throws FileSystemException when no such folder
// can be had.
QString templatePreviewFolder();

} // namespace nuv
