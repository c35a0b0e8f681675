#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Makes ".nuv" files open with the running program ("--open" and the file's
// path), for the current user only. Written on every start of a first
// instance, never removed.
namespace nuv {

// Registers the association for QCoreApplication::applicationFilePath(): the
// registry on Windows, the desktop entry and MIME type elsewhere. Throws
// ProcessException when one of the child programs fails (FileSystemException
// when a file cannot be written); what was written before stays.
QCoro::Task<> registerTranscriptFileAssociation();

// Windows: the four default values under HKCU\Software\Classes, written one
// after the other with `reg.exe add`; the first failure stops the rest.
QCoro::Task<> writeRegistryAssociation(QString executablePath);

// Freedesktop: the MIME type "application/x-nuv-transcript" for "*.nuv"
// (mime/packages/nuv-vudozorad.xml), the desktop entry
// (applications/nuv-vudozorad.desktop) under the user's data folder
// (XDG_DATA_HOME or ~/.local/share), then `update-mime-database` and
// `xdg-mime default`. Files that already hold their text are not written
// again; the database is rebuilt only when the type file changed or the
// database lacks the type, and the default set only when mimeapps.list does
// not name the desktop entry.
QCoro::Task<> writeDesktopAssociation(QString executablePath);

// The Exec value of a desktop entry that runs the program with "--open" and
// the file: the program quoted and escaped by the desktop-entry rules.
QString desktopExecLine(const QString &executablePath);

} // namespace nuv
