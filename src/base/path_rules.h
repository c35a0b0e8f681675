#pragma once

#include <QString>
#include <QStringList>

namespace nuv::paths {

// Path rules of the product. The product stores and compares paths with
// Windows rules; the Linux build applies the same operations with POSIX rules
// to real files, so a Linux path never gains backslashes. The Windows and
// POSIX functions are pure and available on every platform; the unqualified
// ones pick the rules of the platform we run on.

enum class Style { Windows, Posix };

#ifdef Q_OS_WIN
inline constexpr Style nativeStyle = Style::Windows;
#else
inline constexpr Style nativeStyle = Style::Posix;
#endif

// Length of the root part: "C:\", "\\server\share", "\" or "/" (Windows);
// "/" (POSIX); 0 for a relative path.
qsizetype rootLength(const QString &path, Style style);
bool isAbsolute(const QString &path, Style style);

// Separators become the style's own ("\" on Windows), repeated separators
// collapse, "." and ".." segments are resolved ("..' above a root is dropped,
// leading ".." of a relative path stays), a trailing separator is removed.
// The empty path and a path that resolves to nothing give ".".
QString normalize(const QString &path, Style style);

// Joins parts with the style's separator. Empty parts are skipped; an
// absolute part discards what came before it. Nothing is normalised.
QString join(const QStringList &parts, Style style);

// The last component of the path (trailing separators ignored).
QString basename(const QString &path, Style style);

// The extension of the last component, from its last dot ("" when the name
// has no dot or only a leading one).
QString extension(const QString &path, Style style);

// The folder part of the path ("." when there is none).
QString dirname(const QString &path, Style style);

// "Same path" under Windows rules: both paths normalised with Windows rules,
// slash and backslash taken as one separator, ASCII letters compared without
// regard to case (other letters exactly). The key is the form in which two
// such paths compare equal.
QString windowsPathKey(const QString &path);
bool isSameWindowsPath(const QString &a, const QString &b);

// "Same path" under POSIX rules: made absolute against `currentFolder`,
// normalised, then compared exactly (two names that differ only in case are
// two files). No link is resolved.
QString posixPathKey(const QString &path, const QString &currentFolder);

// "Same path" on the platform we run on: the Windows rules on Windows, the
// POSIX rules against the current folder elsewhere. Use the key to find
// duplicates (equal keys mean the same path).
QString platformPathKey(const QString &path);
bool isSamePlatformPath(const QString &a, const QString &b);

inline QString normalize(const QString &path)
{
    return normalize(path, nativeStyle);
}
inline QString join(const QStringList &parts)
{
    return join(parts, nativeStyle);
}
inline QString basename(const QString &path)
{
    return basename(path, nativeStyle);
}
inline QString extension(const QString &path)
{
    return extension(path, nativeStyle);
}
inline QString dirname(const QString &path)
{
    return dirname(path, nativeStyle);
}
inline bool isAbsolute(const QString &path)
{
    return isAbsolute(path, nativeStyle);
}

} // namespace nuv::paths
