#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nuv::test {

// Sets an environment variable (or unsets it, for none) for the rest of the
// scope and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<QString> &value)
        : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            previous_ = qgetenv(name);
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }

    ~ScopedEnv()
    {
        if (previous_)
            qputenv(name_.constData(), *previous_);
        else
            qunsetenv(name_.constData());
    }

    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray name_;
    std::optional<QByteArray> previous_;
};

} // namespace nuv::test
