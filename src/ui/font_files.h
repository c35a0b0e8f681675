#pragma once

// Font files of the program's own, kept where the platform can open them by
// path (see registerOnest in app_theme.cpp).

#include <QString>
#include <QStringList>

#include <optional>

namespace nuv {

// A copy of the font file source (a resource or a file) in the folder, under
// its own name: written when the folder has no file of the same bytes, kept
// otherwise. Its path, or none when it cannot be written.
std::optional<QString> localFontCopy(const QString &source, const QString &folder);

// Where the platform is to open the font file source from: its copy in the
// first of the folders that takes one, else the source itself. Each folder
// that fails is logged, and so is where the file is taken from after one
// failed: the folder that took it, or the source as it is.
QString fontFileSource(const QString &source, const QStringList &folders);

} // namespace nuv
