#include "runtime_folder_posix.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::native {
namespace {

// The value of an environment variable when it is an absolute path.
std::optional<std::string> absoluteFromEnvironment(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeFolder()
{
    if (auto home = absoluteFromEnvironment("HOME"))
        return home;
    const passwd *entry = getpwuid(geteuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(entry->pw_dir);
}

std::optional<std::string> cacheFolder()
{
    if (auto cache = absoluteFromEnvironment("XDG_CACHE_HOME"))
        return cache;
    if (auto home = homeFolder())
        return *home + "/.cache";
    return std::nullopt;
}

enum class WiderRights { Refuse, Narrow };

// Creates `folder` (mode 0700) when missing and checks that it is a real
// folder owned by us and closed to everyone else. The checks run on the
// opened folder, and the open refuses a link.
bool ensurePrivateFolder(const std::string &folder, WiderRights wider)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool usable = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    if (usable && (info.st_mode & 077) != 0)
        usable = wider == WiderRights::Narrow && fchmod(fd, 0700) == 0;
    close(fd);
    return usable;
}

// Creates the missing folders of an absolute path, each with mode 0700.
bool createParents(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string> privateRuntimeFolder()
{
    const std::string leaf = "nuv_vudozorad-" + std::to_string(geteuid());
    auto shared = absoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (!shared)
        shared = absoluteFromEnvironment("TMPDIR");
    const std::string first = shared.value_or("/tmp") + "/" + leaf;
    if (ensurePrivateFolder(first, WiderRights::Refuse))
        return first;

    const auto cache = cacheFolder();
    if (!cache)
        return std::nullopt;
    const std::string own = *cache + "/nuv_vudozorad-run";
    if (!createParents(own) || !ensurePrivateFolder(own, WiderRights::Narrow))
        return std::nullopt;
    return own;
}

} // namespace nuv::native
