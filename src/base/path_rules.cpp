#include "path_rules.h"

#include <QDir>

namespace nuv::paths {
namespace {

bool isSeparator(QChar c, Style style)
{
    return c == u'/' || (style == Style::Windows && c == u'\\');
}

QChar separatorOf(Style style)
{
    return style == Style::Windows ? u'\\' : u'/';
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// "\foo" or "/foo" on Windows: absolute, but relative to the current drive.
bool isRootRelative(const QString &path, Style style)
{
    return style == Style::Windows && rootLength(path, style) == 1;
}

// Index just after the last non-separator character of the last component,
// and the start of that component.
std::pair<qsizetype, qsizetype> lastComponent(const QString &path, Style style)
{
    const qsizetype root = rootLength(path, style);
    qsizetype end = path.size();
    while (end > root && isSeparator(path.at(end - 1), style))
        --end;
    qsizetype begin = end;
    while (begin > root && !isSeparator(path.at(begin - 1), style))
        --begin;
    return {begin, end};
}

} // namespace

qsizetype rootLength(const QString &path, Style style)
{
    if (path.isEmpty())
        return 0;
    if (style == Style::Posix)
        return path.at(0) == u'/' ? 1 : 0;
    if (path.at(0) == u'/')
        return 1;
    if (path.at(0) == u'\\') {
        if (path.size() < 2 || path.at(1) != u'\\')
            return 1;
        // A network share: the server and the share name belong to the root.
        qsizetype index = path.indexOf(u'\\', 2);
        if (index > 0) {
            index = path.indexOf(u'\\', index + 1);
            if (index > 0)
                return index;
        }
        return path.size();
    }
    if (path.size() < 3 || !isAsciiLetter(path.at(0)) || path.at(1) != u':'
        || !isSeparator(path.at(2), style))
        return 0;
    return 3;
}

bool isAbsolute(const QString &path, Style style)
{
    return rootLength(path, style) > 0;
}

QString normalize(const QString &path, Style style)
{
    const QChar sep = separatorOf(style);
    const qsizetype rootLen = rootLength(path, style);
    QString root = path.left(rootLen);
    if (style == Style::Windows)
        root.replace(u'/', u'\\');

    QStringList parts;
    qsizetype leadingUps = 0;
    qsizetype i = rootLen;
    while (i < path.size()) {
        qsizetype j = i;
        while (j < path.size() && !isSeparator(path.at(j), style))
            ++j;
        const QString part = path.mid(i, j - i);
        if (part.isEmpty() || part == u".") {
            // skipped
        } else if (part == u"..") {
            if (parts.size() > leadingUps)
                parts.removeLast();
            else if (rootLen == 0) {
                parts.append(part);
                ++leadingUps;
            }
        } else {
            parts.append(part);
        }
        i = j + 1;
    }

    QString result = root;
    if (!root.isEmpty() && !isSeparator(root.back(), style) && !parts.isEmpty())
        result += sep; // "\\server\share" + "\" + rest
    result += parts.join(sep);
    if (result.isEmpty())
        return QStringLiteral(".");
    return result;
}

QString join(const QStringList &parts, Style style)
{
    QString buffer;
    bool needsSeparator = false;
    bool absoluteWithDrive = false;
    const QChar sep = separatorOf(style);
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        if (isRootRelative(part, style) && absoluteWithDrive) {
            // Keeps the drive or share of what came before, replaces the rest.
            buffer = buffer.left(rootLength(buffer, style));
            while (!buffer.isEmpty() && isSeparator(buffer.back(), style))
                buffer.chop(1);
            buffer += part;
        } else if (isAbsolute(part, style)) {
            absoluteWithDrive = !isRootRelative(part, style);
            buffer = part;
        } else {
            if (needsSeparator && !isSeparator(part.at(0), style))
                buffer += sep;
            buffer += part;
        }
        needsSeparator = !isSeparator(part.back(), style);
    }
    return buffer;
}

QString basename(const QString &path, Style style)
{
    const auto [begin, end] = lastComponent(path, style);
    if (begin == end) {
        // Only a root (or nothing): the root itself is the name.
        return path.left(rootLength(path, style));
    }
    return path.mid(begin, end - begin);
}

QString extension(const QString &path, Style style)
{
    const QString name = basename(path, style);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return name.mid(dot);
}

QString dirname(const QString &path, Style style)
{
    const qsizetype root = rootLength(path, style);
    auto [begin, end] = lastComponent(path, style);
    Q_UNUSED(end);
    if (begin <= root)
        return root > 0 ? path.left(root) : QStringLiteral(".");
    qsizetype cut = begin;
    while (cut > root && isSeparator(path.at(cut - 1), style))
        --cut;
    return path.left(cut);
}

QString windowsPathKey(const QString &path)
{
    QString key = normalize(path, Style::Windows);
    for (QChar &c : key) {
        const char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            c = QChar(static_cast<char16_t>(u - u'A' + u'a'));
    }
    return key;
}

bool isSameWindowsPath(const QString &a, const QString &b)
{
    return windowsPathKey(a) == windowsPathKey(b);
}

QString posixPathKey(const QString &path, const QString &currentFolder)
{
    return normalize(join({currentFolder, path}, Style::Posix), Style::Posix);
}

QString platformPathKey(const QString &path)
{
    if constexpr (nativeStyle == Style::Windows)
        return windowsPathKey(path);
    else
        return posixPathKey(path, QDir::currentPath());
}

bool isSamePlatformPath(const QString &a, const QString &b)
{
    return platformPathKey(a) == platformPathKey(b);
}

} // namespace nuv::paths
