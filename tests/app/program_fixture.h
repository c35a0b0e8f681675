#pragma once

// The program itself, started as the desktop starts it, in private folders
// of a temporary root: its storage folder, home, runtime folder, and the fake
// llama-server as its local server.

#include "fakes/http_test_server.h"
#include "llm/server_processes.h"
#include "support/free_port.h"
#include "support/native_path.h"
#include "support/test_processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#ifndef Q_OS_WIN
#include <csignal>
#endif

namespace nuv::test {

using namespace std::chrono_literals;

// Limits of a whole program's start and end; wine starts a program slowly.
constexpr auto kStartLimit = 60s;
constexpr auto kEndLimit = 20s;

// Whether the process runs; a zombie nobody reaps has ended.
inline bool serverRuns(qint64 processId)
{
#ifdef Q_OS_WIN
    return processRuns(processId);
#else
    const std::optional<char> state = procProcessState(QStringLiteral("/proc"), processId);
    return state && *state != 'Z';
#endif
}

class ProgramFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    quint16 port = freePort();
    QProcess program;

    QString path(const QString &relative) const { return root.filePath(relative); }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
        if (const auto pid = recordedServer())
            killProcess(*pid);
    }

    void writeFile(const QString &file, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }

    // The program's configuration: the local back-end with the fake
    // llama-server, connected at start, unless `llm` says otherwise.
    void configure(bool stopOnAppExit,
                   const QJsonObject &llm = {{"provider", "local"}, {"auto_connect", true}})
    {
        const QString storage = path(QStringLiteral("appdata/NUV_vudozorad"));
        const QString model = storage + QStringLiteral("/models/model.gguf");
        writeFile(model, "GGUF");
        const QString server = QFileInfo(QStringLiteral(NUV_FAKE_LLAMA_SERVER)).absoluteFilePath();
        const QJsonObject config{
            {"version", 2},
            {"develop_mode", true},
            {"llm", llm},
            {"llm_server", QJsonObject{{"server_path", nativePath(server)},
                                       {"model_path", nativePath(model)},
                                       {"port", port},
                                       {"stop_on_app_exit", stopOnAppExit}}},
        };
        writeFile(storage + QStringLiteral("/app_config.json"), QJsonDocument(config).toJson());
    }

    // The environment of the program's start beyond the private folders
    // (the platform and its display).
    virtual void adjustEnvironment(QProcessEnvironment &) const {}

    void startProgram()
    {
        QDir().mkpath(path(QStringLiteral("home/Documents")));
        QDir().mkpath(path(QStringLiteral("runtime")));
        QFile::setPermissions(path(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("APPDATA"), nativePath(path(QStringLiteral("appdata"))));
        environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        environment.insert(QStringLiteral("USERPROFILE"), nativePath(path(QStringLiteral("home"))));
        environment.remove(QStringLiteral("PROGRAMDATA")); // the models folder is the storage folder's
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=/nonexistent"));
#ifdef Q_OS_WIN
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows"));
#else
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
#endif
        environment.insert(QStringLiteral("FAKE_LLAMA_RECORD"),
                           nativePath(path(QStringLiteral("record.json"))));
        environment.insert(QStringLiteral("FAKE_LLAMA_LIFETIME_MS"), QStringLiteral("60000"));
        // The program owns the server long before it binds its port.
        environment.insert(QStringLiteral("FAKE_LLAMA_REFUSE_MS"), QStringLiteral("300"));
        environment.remove(QStringLiteral("FAKE_LLAMA_SCENARIO"));
        adjustEnvironment(environment);
        program.setProcessEnvironment(environment);
        program.setProgram(QStringLiteral(NUV_APP_PATH));
        program.setWorkingDirectory(QFileInfo(QStringLiteral(NUV_APP_PATH)).absolutePath());
        program.setProcessChannelMode(QProcess::ForwardedChannels);
#ifndef Q_OS_WIN
        // The signals as a desktop start leaves them, also when this test
        // runs where they are ignored (a background job).
        program.setChildProcessModifier([] {
            for (const int signal : {SIGTERM, SIGINT, SIGHUP})
                ::signal(signal, SIG_DFL);
        });
#endif
        program.start();
        ASSERT_TRUE(program.waitForStarted());
    }

    std::optional<qint64> recordedServer() const
    {
        QFile file(path(QStringLiteral("record.json")));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        if (!record.contains(QLatin1String("pid")))
            return std::nullopt;
        return record.value(QLatin1String("pid")).toInteger();
    }

    QString configText() const
    {
        QFile file(path(QStringLiteral("appdata/NUV_vudozorad/app_config.json")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool serverListens() const
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(1000);
    }

    bool autoConnectOff() const
    {
        const QJsonObject config = QJsonDocument::fromJson(configText().toUtf8()).object();
        return config.value(QLatin1String("llm")).toObject().value(QLatin1String("auto_connect")) == false;
    }
};

} // namespace nuv::test
