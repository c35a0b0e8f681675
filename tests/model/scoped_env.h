/*
 * Saves a variable's state before changing it and writes the saved states back on destruction.
 */
#pragma once

#include <QByteArray>

#include <map>
#include <optional>

// Sets or unsets environment variables for the lifetime of the object and
// restores their previous values afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // A copy would restore the same variables a second time.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    ~ScopedEnv()
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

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
    void remember(const QByteArray &name)
    {
        // Only the first change saves: after set to "a" and then "b", the value from before "a"
        // comes back. An empty optional marks a variable that was unset, as distinct from one set
        // to an empty value.
        if (saved_.count(name) == 0)
            saved_[name] = qEnvironmentVariableIsSet(name.constData())
                               ? std::optional(qgetenv(name.constData()))
                               : std::nullopt;
    }

    std::map<QByteArray, std::optional<QByteArray>> saved_;
};
