#pragma once

#include <QByteArray>
#include <QString>

#ifdef Q_OS_WIN
#include <cstdlib>
#endif

#include <map>
#include <optional>

namespace nuv::test {

// Sets or unsets environment variables for the rest of the scope and
// restores their earlier values (or absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;

    // One variable set to the value, or unset for none.
    ScopedEnv(const char *name, const std::optional<QString> &value)
    {
        if (value)
            set(name, value->toUtf8());
        else
            unset(name);
    }

    ~ScopedEnv()
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                put(name, *value);
            else
                qunsetenv(name.constData());
        }
    }

    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    // The value in UTF-8.
    void set(const QByteArray &name, const QByteArray &value)
    {
        remember(name);
        put(name, value);
    }

    void unset(const QByteArray &name)
    {
        remember(name);
        qunsetenv(name.constData());
    }

private:
    // Windows keeps the environment in UTF-16, and qputenv would pass the
    // value through the ANSI code page, losing what it cannot spell.
    static void put(const QByteArray &name, const QByteArray &value)
    {
#ifdef Q_OS_WIN
        _wputenv_s(reinterpret_cast<const wchar_t *>(QString::fromUtf8(name).utf16()),
                   reinterpret_cast<const wchar_t *>(QString::fromUtf8(value).utf16()));
#else
        qputenv(name.constData(), value);
#endif
    }

    // Keeps the value from before the first change of each variable.
    void remember(const QByteArray &name)
    {
        if (saved_.count(name) == 0)
            saved_[name] = qEnvironmentVariableIsSet(name.constData())
                               ? std::optional(qEnvironmentVariable(name.constData()).toUtf8())
                               : std::nullopt;
    }

    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

} // namespace nuv::test
