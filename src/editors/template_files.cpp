#include "template_files.h"

#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "report/docx_exporter.h"
#include "report/report_presentation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include "shell/native/runtime_folder_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nuv {
namespace {

const QString kDocxExtension = QStringLiteral(".docx");
const QString kStagingFolder = QStringLiteral(".staging");
const QString kPreviewFolderName = QStringLiteral("polygraph_template_preview");
const QString kMarkedTemplateName = QStringLiteral("marked_template.docx");

std::filesystem::path filesystemPath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// Moves the file over the target, replacing it in one step.
void replaceFile(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::rename(filesystemPath(from), filesystemPath(to), error);
    if (error)
        throw FileSystemException(QString(), to, QString::fromLocal8Bit(error.message().c_str()));
}

void removeIfPresent(const QString &path)
{
    QFile file(path);
    if (file.exists() && !file.remove())
        throw FileSystemException(QStringLiteral("Не удалось удалить прежний файл шаблона."), path,
                                  file.errorString());
}

bool isWindowsDeviceName(const QString &stem)
{
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$"),
                                           QRegularExpression::CaseInsensitiveOption);
    return device.match(stem).hasMatch();
}

} // namespace

std::optional<QString> templateNameProblem(const QString &templatesFolder, const QString &name,
                                           const std::optional<DocxTemplateInfo> &existing)
{
    const QString fileName = DocxTemplateService::safeTemplateFileName(name);
    if (toLowerFull(fileName) == QStringLiteral("base_template.docx"))
        return QString::fromUtf16(kReservedTemplateNameMessage);
    const QString stem = fileName.chopped(kDocxExtension.size());
    if (isWindowsDeviceName(stem))
        return QStringLiteral("Имя «") + stem
               + QStringLiteral("» зарезервировано в Windows для устройства. Выберите другое название.");
    if (stem.size() > kTemplateFileStemLimit)
        return QStringLiteral("Название шаблона слишком длинное: оставьте не больше %1 знаков.")
            .arg(kTemplateFileStemLimit);
    const QString target = paths::join({templatesFolder, fileName});
    if (QFileInfo::exists(target) && (!existing || !paths::isSamePlatformPath(existing->path, target)))
        return QString::fromUtf16(kTemplateNameTakenMessage);
    return std::nullopt;
}

QString saveTemplateFile(const DocxTemplateService &service, const TemplateSaveRequest &request)
{
    const QString folder = paths::normalize(request.templatesFolder);
    const QString fileName = DocxTemplateService::safeTemplateFileName(request.result.name);
    const QString target = paths::join({folder, fileName});
    if (const auto problem = templateNameProblem(folder, request.result.name, request.existing))
        throw DocxTemplateException(*problem);

    // Marked and inspected beside the folder's templates (so the final move
    // stays on one file system), but out of the list, which reads only the
    // folder itself. The write creates the folders it needs.
    const QString staging = paths::join({folder, kStagingFolder, fileName});
    try {
        try {
            service.saveMarkedTemplate(staging, request.result.questions, request.result.results,
                                       request.sourcePath);
            const DocxTemplateInspection written = service.inspect(staging, true);
            if (!written.errors.isEmpty() || !written.resultsRange)
                throw DocxTemplateException(written.errors.join(QLatin1Char(' ')));
            replaceFile(staging, target);
        } catch (const FileSystemException &error) {
            // The staging folder is ours: the operator reads the template's
            // file and the system's reason, after the caller's own words
            // ("Не удалось сохранить шаблон: ").
            throw FileSystemException(QString(), target, error.osError());
        }
    } catch (...) {
        QFile::remove(staging);
        QFile::remove(staging + QStringLiteral(".tmp"));
        QDir().rmdir(paths::join({folder, kStagingFolder}));
        throw;
    }
    QDir().rmdir(paths::join({folder, kStagingFolder}));
    if (request.existing && !paths::isSamePlatformPath(request.existing->path, target))
        removeIfPresent(request.existing->path);
    return target;
}

QString sampleReportMarkdown(ReportPresentation presentation)
{
    if (presentation == ReportPresentation::table)
        return QStringLiteral("| Тема | Содержание |\n"
                              "| --- | --- |\n"
                              "| Демонстрационная тема | Пример результата обработки для проверки оформления "
                              "шаблона. |\n"
                              "### Замечания\n"
                              "Замечаний нет.");
    return QStringLiteral("### Демонстрационная тема\n"
                          "Пример результата обработки для проверки оформления шаблона.\n"
                          "### Замечания\n"
                          "Замечаний нет.");
}

QString sampleQuestionsMarkdown()
{
    return QStringLiteral("Демонстрационный проверочный вопрос\n\n"
                          "Второй проверочный вопрос\n\n"
                          "Третий проверочный вопрос");
}

QString sampleReportFileName(const QString &templateName, qint64 msecsSinceEpoch)
{
    const QString suffix = QStringLiteral("_пример_") + QString::number(msecsSinceEpoch);
    QString name = trimmed(templateName);
    const qsizetype room = kDocxFileNameLimit - suffix.size();
    if (name.size() > room) {
        qsizetype cut = room;
        // Never keep half of a surrogate pair.
        if (cut > 0 && name[cut - 1].isHighSurrogate())
            --cut;
        name.truncate(cut);
    }
    return safeDocxFileName(name + suffix);
}

QString writeSampleReport(const DocxTemplateService &service, const SampleReportRequest &request)
{
    const QString marked = paths::join({request.previewFolder, kMarkedTemplateName});
    const QString sample = paths::join(
        {request.previewFolder, sampleReportFileName(request.templateName, request.msecsSinceEpoch)});
    service.saveMarkedTemplate(marked, request.questions, request.results, request.sourcePath);
    const QString results = splitReportRemarks(sampleReportMarkdown(request.presentation)).report;
    service.exportWithTemplate(sample, sampleQuestionsMarkdown(), results, marked);
    return sample;
}

#ifdef Q_OS_WIN

QString templatePreviewFolder()
{
    const QString folder = paths::normalize(paths::join({QDir::tempPath(), kPreviewFolderName}));
    if (!QDir().mkpath(folder))
        throw FileSystemException(QStringLiteral("Не удалось создать папку примеров отчета."), folder);
    return folder;
}

#else

QString templatePreviewFolder()
{
    const std::optional<std::string> privateFolder = native::privateRuntimeFolder();
    if (!privateFolder)
        throw FileSystemException(QStringLiteral("Не удалось подготовить личную папку для примеров отчета."),
                                  QDir::tempPath());
    const QString folder =
        QFile::decodeName(QByteArray::fromStdString(*privateFolder)) + QLatin1Char('/') + kPreviewFolderName;
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        throw FileSystemException(QStringLiteral("Не удалось создать папку примеров отчета."), folder,
                                  QString::fromLocal8Bit(std::strerror(errno)));
    // Inside a private folder only we can have put anything; still, a link
    // or a folder that is not ours is refused rather than written through.
    const int descriptor = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    const bool usable = descriptor >= 0 && ::fstat(descriptor, &info) == 0 && S_ISDIR(info.st_mode)
                        && info.st_uid == ::geteuid()
                        && ((info.st_mode & 077) == 0 || ::fchmod(descriptor, 0700) == 0);
    if (descriptor >= 0)
        ::close(descriptor);
    if (!usable)
        throw FileSystemException(
            QStringLiteral("Папка примеров отчета не является личной папкой пользователя."), folder);
    return folder;
}

#endif

} // namespace nuv
