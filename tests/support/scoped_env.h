#pragma once

#include <QByteArray>
#include <QString>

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
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const QByteArray &name, const QByteArray &value)
    {
        remember(name);
        qputenv(name.constData(), value);
    }

    void unset(const QByteArray &name)
    {
        remember(name);
        qunsetenv(name.constData());
    }

private:
    // Keeps the value from before the first change of each variable.
    void remember(const QByteArray &name)
    {
        if (saved_.count(name) == 0)
            saved_[name] = qEnvironmentVariableIsSet(name.constData())
                               ? std::optional(qgetenv(name.constData()))
                               : std::nullopt;
    }

    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

} // namespace nuv::test
