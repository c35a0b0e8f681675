#pragma once

#include "support/scoped_env.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace nuv::test {

// One run of the fake tool.
struct ToolRun {
    QString program;
    QStringList arguments;
};

// A folder on PATH (and nothing else on it) holding the fake tool under the
// given names, and a log of the runs.
class FakeTools {
public:
    explicit FakeTools(const QStringList &names);

    QString folder() const { return dir_.path(); }
    QList<ToolRun> runs() const;

    // What each run prints and how it ends.
    void setOutput(const QByteArray &standardOutput);
    void setError(const QByteArray &standardError);
    void setExitCode(int code, std::optional<int> onlyOnRun = std::nullopt);

private:
    QTemporaryDir dir_;
    QString log_;
    ScopedEnv path_;
    ScopedEnv logEnv_;
    std::vector<std::unique_ptr<ScopedEnv>> settings_;
};

// Writes bytes to a file, creating its folder.
void writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);

} // namespace nuv::test
