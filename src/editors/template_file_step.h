#pragma once

// The wizard's first step without a widget: the report document chosen to
// become a template, read once to count its lines (blocks). Any Word
// document that can be read passes; its areas and problems are the editor's
// business.

#include "report/docx_template.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuv {

// A document without a single block (an empty body): it cannot become a
// template.
inline constexpr char16_t kNoLinesToMark[] = u"В документе нет строк для разметки.";

// A document read for the wizard, with the size and time of change its file
// had just before it was read.
struct InspectedDocument {
    QString path;
    qint64 size = 0;
    QDateTime modified;
    DocxTemplateInspection inspection;

    // Whether the file still has that size and time of change.
    bool stillCurrent() const;
};

// Reads the document (inspection without a required area). Blocks; throws
// the inspection's failures.
InspectedDocument inspectDocument(const DocxTemplateService &service, const QString &path);

class TemplateFileStepHost {
public:
    virtual ~TemplateFileStepHost() = default;
    // The open dialog for a Word document; none when cancelled. The notice
    // hears why Qt's own dialog took the place of a Windows one.
    virtual QCoro::Task<std::optional<QString>>
    chooseDocxTemplateFile(std::function<void(const QString &message)> notice) = 0;
    // Whether the workspace the wizard belongs to is still there.
    virtual bool screenExists() = 0;
    virtual DocxTemplateService templateService() = 0;
};

class TemplateFileStep : public QObject {
    Q_OBJECT

public:
    TemplateFileStep(TemplateFileStepHost &host, std::optional<QString> currentPath,
                     std::optional<int> currentLines, QObject *parent = nullptr);

    const std::optional<QString> &currentPath() const { return currentPath_; }
    const std::optional<int> &currentLines() const { return currentLines_; }
    bool reading() const { return reading_; }
    const std::optional<QString> &errorText() const { return errorText_; }
    // The document read here, for the editor that follows; none for a
    // document shown as already chosen.
    const std::optional<InspectedDocument> &document() const { return document_; }

    // "файл не выбран", or "<file name> · <n> строк".
    QString headerNote() const;
    // "<file name> · <n> строк" for the document box; empty without a file.
    QString documentLabel() const;
    // "Далее": a document has been read and no other is being read.
    bool canProceed() const { return currentPath_.has_value() && !reading_; }

    // "Выбрать файл отчета" / "Заменить": the open dialog, then the reading.
    // A document that cannot be read, or has no line to mark, drops the one
    // chosen before and shows why. Why a Windows dialog did not open shows
    // in the error line too: the step stands over the main window and its
    // banner.
    QCoro::Task<> pick();

signals:
    void changed();

private:
    TemplateFileStepHost &host_;
    std::optional<QString> currentPath_;
    std::optional<int> currentLines_;
    bool reading_ = false;
    std::optional<QString> errorText_;
    std::optional<InspectedDocument> document_;
};

} // namespace nuv
