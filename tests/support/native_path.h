#pragma once

#include <QDir>
#include <QString>

namespace nuv::test {

// A path as the product writes it on this platform: with backslashes on
// Windows, unchanged elsewhere. Expected paths in tests go through it where
// the product normalises the path it answers.
inline QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace nuv::test
