#include "transcript_file_association.h"

#include "base/app_json.h"
#include "base/child_process.h"
#include "base/unicode_text.h"
#include "shell/native/transcript_association.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace nuv {
namespace {

const QString kMimeType = QStringLiteral("application/x-nuv-transcript");
const QString kDesktopFileName = QStringLiteral("nuv-vudozorad.desktop");
const QString kReg = QStringLiteral("reg");
const QString kUpdateMimeDatabase = QStringLiteral("update-mime-database");
const QString kXdgMime = QStringLiteral("xdg-mime");

// Runs a child program that must end with exit code 0; otherwise throws
// ProcessException with its trimmed error output.
QCoro::Task<> runRequired(QString program, QStringList arguments, bool localEncoding)
{
    const ProcessOutput output = co_await runProgram(program, arguments);
    if (output.exitCode == 0)
        co_return;
    const QString errorText = localEncoding ? QString::fromLocal8Bit(output.standardError)
                                            : QString::fromUtf8(output.standardError);
    throw ProcessException(output.program, arguments, trimmed(errorText));
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray mimePackage()
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                          "  <mime-type type=\"%1\">\n"
                          "    <comment>%2</comment>\n"
                          "    <glob pattern=\"*.nuv\"/>\n"
                          "  </mime-type>\n"
                          "</mime-info>\n")
        .arg(kMimeType, QString::fromUtf8(native::kTranscriptTypeDescription))
        .toUtf8();
}

QByteArray desktopEntry(const QString &executablePath)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=NUV_vudozorad\n"
                          "Exec=%1\n"
                          "MimeType=%2;\n"
                          "NoDisplay=true\n"
                          "Terminal=false\n")
        .arg(desktopExecLine(executablePath), kMimeType)
        .toUtf8();
}

// Writes the file unless it already holds these bytes; whether it wrote.
bool writeIfChanged(const QString &path, const QByteArray &bytes)
{
    if (fileHolds(path, bytes))
        return false;
    writeFileAtomically(path, bytes);
    return true;
}

// Whether the user's MIME database (built by update-mime-database) maps
// "*.nuv" to the transcript type.
bool mimeDatabaseKnowsTheType(const QString &mimeFolder)
{
    QFile globs(mimeFolder + QStringLiteral("/globs2"));
    if (!globs.open(QIODevice::ReadOnly))
        return false;
    const QByteArray type = kMimeType.toUtf8();
    while (!globs.atEnd()) {
        // "weight:type:glob[:flags]"
        const QList<QByteArray> fields = globs.readLine().trimmed().split(':');
        if (fields.size() >= 3 && fields.at(1) == type && fields.at(2) == "*.nuv")
            return true;
    }
    return false;
}

// Whether the user's mimeapps.list (where `xdg-mime default` writes) names
// the desktop entry first for the transcript type.
bool defaultApplicationIsSet(const QString &configFolder)
{
    QFile list(configFolder + QStringLiteral("/mimeapps.list"));
    if (!list.open(QIODevice::ReadOnly))
        return false;
    const QByteArray prefix = (kMimeType + u'=').toUtf8();
    bool inDefaults = false;
    while (!list.atEnd()) {
        const QByteArray line = list.readLine().trimmed();
        if (line.startsWith('['))
            inDefaults = line == "[Default Applications]";
        else if (inDefaults && line.startsWith(prefix))
            return line.mid(prefix.size()).split(';').constFirst() == kDesktopFileName.toUtf8();
    }
    return false;
}

} // namespace

QCoro::Task<> registerTranscriptFileAssociation()
{
#ifdef Q_OS_WIN
    return writeRegistryAssociation(QCoreApplication::applicationFilePath());
#else
    return writeDesktopAssociation(QCoreApplication::applicationFilePath());
#endif
}

QCoro::Task<> writeRegistryAssociation(QString executablePath)
{
    const std::string executable = QDir::toNativeSeparators(executablePath).toStdString();
    for (const native::RegistryDefaultValue &entry : native::transcriptAssociationEntries(executable)) {
        QStringList arguments;
        for (const std::string &argument : native::regAddArguments(entry))
            arguments += fromUtf8(argument);
        co_await runRequired(kReg, arguments, true);
    }
}

QCoro::Task<> writeDesktopAssociation(QString executablePath)
{
    // Every start of a first instance comes here: what is in place already is
    // neither written nor rebuilt, so a usual start runs no child program.
    const QDir dataHome(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString mimeFolder = dataHome.filePath(QStringLiteral("mime"));
    const bool packageWritten =
        writeIfChanged(mimeFolder + QStringLiteral("/packages/nuv-vudozorad.xml"), mimePackage());
    writeIfChanged(dataHome.filePath(QStringLiteral("applications/") + kDesktopFileName),
                   desktopEntry(executablePath));
    if (packageWritten || !mimeDatabaseKnowsTheType(mimeFolder)) {
        const QStringList updateDatabase{mimeFolder};
        co_await runRequired(kUpdateMimeDatabase, updateDatabase, false);
    }
    if (!defaultApplicationIsSet(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))) {
        const QStringList setDefault{QStringLiteral("default"), kDesktopFileName, kMimeType};
        co_await runRequired(kXdgMime, setDefault, false);
    }
}

QString desktopExecLine(const QString &executablePath)
{
    // Inside a quoted argument '"', '`', '$' and '\' take a backslash; a
    // literal '%' is written "%%". The whole value is then a desktop-entry
    // string, in which a backslash is written "\\".
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executablePath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        else if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += QStringLiteral("\" --open %f");

    QString value;
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case u'\\':
            value += QStringLiteral("\\\\");
            break;
        case u'\n':
            value += QStringLiteral("\\n");
            break;
        case u'\t':
            value += QStringLiteral("\\t");
            break;
        case u'\r':
            value += QStringLiteral("\\r");
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace nuv
