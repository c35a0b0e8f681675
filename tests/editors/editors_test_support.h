#pragma once

// A workspace for the dialog states to work on: a temporary storage folder
// (APPDATA), an in-memory secure store, fake workspace ports with a
// capability verdict chosen by the test, and fake dialog ports that record
// what the dialogs were asked and answer from queues.

#include "base/event_waiter.h"
#include "editors/settings_dialog_state.h"
#include "model/secret_store.h"
#include "shell/instance_command_pipe.h"
#include "workspace/postprocessing_screen_state.h"

#include "support/await_task.h"
#include "support/null_workspace_ports.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

namespace nuv::test {

// Holds a wait until the test releases it.
class Gate {
public:
    QCoro::Task<> wait()
    {
        while (!open_)
            co_await waiter_.wait();
    }
    void release()
    {
        open_ = true;
        waiter_.wake();
    }

private:
    bool open_ = false;
    EventWaiter waiter_;
};

class FakeWorkspacePorts : public test::NullWorkspacePorts {
public:
    std::optional<SystemCheckResult> verdict = SystemCheckResult{QStringLiteral("ok"), {}};
    Gate *checkGate = nullptr; // holds the capability check while set
    QList<QUrl> openedUrls;

    QCoro::Task<bool> openUrl(QUrl url) override
    {
        openedUrls.append(url);
        co_return true;
    }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        if (checkGate != nullptr)
            co_await checkGate->wait();
        std::optional<SystemCheckResult> answer = verdict; // co_return of a member would move it out
        co_return answer;
    }
};

// Dialog ports that answer from queues. The settings dialog "shows" by
// calling onSettingsShown and ends on the state's closeRequested; a transfer
// dialog starts its transfer at once, calls onTransferShown, presses
// "Закрыть" as soon as an error shows and records that error.
class FakeSettingsPorts : public SettingsDialogPorts {
public:
    std::function<void(SettingsDialogState &)> onSettingsShown;
    std::function<void(ModelTransfer &)> onTransferShown;
    std::deque<bool> confirmAnswers;
    bool confirmFails = false; // the confirmation window cannot be shown
    std::deque<std::optional<QString>> folderAnswers;
    std::deque<std::optional<QString>> modelFileAnswers;

    QList<ConfirmationRequest> confirmations;
    QList<std::optional<QString>> folderInitials;
    QStringList transferTitles;
    QStringList transferFileNames;
    QStringList transferErrors;
    int settingsDialogs = 0;

    QCoro::Task<bool> runSettingsDialog(SettingsDialogState &state) override
    {
        ++settingsDialogs;
        auto result = std::make_shared<std::optional<bool>>();
        EventWaiter waiter;
        QObject::connect(&state, &SettingsDialogState::closeRequested, waiter.context(),
                         [result, wake = waiter.waker()](bool ok) {
                             *result = ok;
                             wake();
                         });
        if (onSettingsShown)
            onSettingsShown(state);
        while (!*result)
            co_await waiter.wait();
        co_return **result;
    }

    QCoro::Task<bool> runTransferDialog(ModelTransfer &transfer) override
    {
        transferTitles.append(transfer.title());
        transferFileNames.append(transfer.fileName());
        auto result = std::make_shared<std::optional<bool>>();
        EventWaiter waiter;
        QObject::connect(&transfer, &ModelTransfer::finished, waiter.context(),
                         [result, wake = waiter.waker()](bool ok) {
                             *result = ok;
                             wake();
                         });
        QObject::connect(&transfer, &ModelTransfer::changed, waiter.context(), [this, &transfer] {
            if (transfer.error() && !transferErrors.contains(*transfer.error())) {
                transferErrors.append(*transfer.error());
                transfer.dismiss();
            }
        });
        transfer.start();
        if (onTransferShown)
            onTransferShown(transfer);
        while (!*result)
            co_await waiter.wait();
        co_return **result;
    }

    QCoro::Task<bool> confirm(ConfirmationRequest request) override
    {
        confirmations.append(request);
        if (confirmFails)
            throw std::runtime_error("confirmation window failed");
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }

    QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initial) override
    {
        return nextFolder(std::move(initial));
    }
    QCoro::Task<std::optional<QString>>
    chooseTranscriptSourceDirectory(std::optional<QString> initial) override
    {
        return nextFolder(std::move(initial));
    }
    QCoro::Task<std::optional<QString>> chooseModelFile() override
    {
        std::optional<QString> answer;
        if (!modelFileAnswers.empty()) {
            answer = modelFileAnswers.front();
            modelFileAnswers.pop_front();
        }
        co_return answer;
    }

private:
    QCoro::Task<std::optional<QString>> nextFolder(std::optional<QString> initial)
    {
        folderInitials.append(initial);
        std::optional<QString> answer;
        if (!folderAnswers.empty()) {
            answer = folderAnswers.front();
            folderAnswers.pop_front();
        }
        co_return answer;
    }
};

// A started workspace on a storage folder of its own.
class WorkspaceTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    ScopedEnv env;
    InMemorySecretStore secrets;
    FakeWorkspacePorts workspacePorts;
    FakeSettingsPorts dialogPorts;
    std::unique_ptr<PostprocessingScreenState> workspace;

    void SetUp() override
    {
        env.set("APPDATA", temp.filePath(QStringLiteral("appdata")).toUtf8());
        env.unset("PROGRAMDATA");
        env.unset("USERPROFILE");
    }

    void TearDown() override
    {
        if (workspace)
            workspace->dispose();
    }

    WorkspaceServices services()
    {
        WorkspaceServices result;
        result.secretStore = &secrets;
        result.runtimeDirectory = temp.filePath(QStringLiteral("runtime"));
        return result;
    }

    // Starts the workspace and waits for its capability check.
    void startWorkspace(WorkspaceServices given = {}, WorkspaceTimings timings = {})
    {
        if (given.secretStore == nullptr)
            given = services();
        QDir().mkpath(given.runtimeDirectory);
        workspace =
            std::make_unique<PostprocessingScreenState>(given, workspacePorts, ShellSession{}, timings);
        awaitTask(workspace->initialize());
        awaitTask(workspace->checkSystemCapabilities());
    }

    // Replaces the whole configuration (also the fields only the file sets).
    void useConfig(const std::function<void(AppConfig &)> &edit)
    {
        AppConfig config = workspace->appConfig();
        edit(config);
        awaitTask(workspace->saveConfig(config));
        workspace->setLlmSettings(config.llmSettings);
    }

    QString modelsFolder() const { return modelsDirectory(); }
    QString configFile() const
    {
        return QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json"));
    }

    // The configuration as stored in the file, once the writes asked for
    // have ended.
    QByteArray storedConfig() const
    {
        if (workspace)
            awaitTask(workspace->configWritesDone());
        QFile file(configFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Makes every later write of the configuration file fail: the file's
    // name is taken by a folder.
    void breakConfigWrites() const
    {
        QFile::remove(configFile());
        ASSERT_TRUE(QDir().mkpath(QDir(configFile()).filePath(QStringLiteral("keep"))));
    }

    std::unique_ptr<SettingsDialogState> openState(SettingsDialogOptions options = {})
    {
        if (!options.documentsFolder)
            options.documentsFolder = [] { return std::optional<QString>(); };
        return std::make_unique<SettingsDialogState>(*workspace, dialogPorts, std::move(options));
    }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // A file of the size given without writing its bytes.
    static void writeSparseFile(const QString &path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(file.resize(size));
    }
};

} // namespace nuv::test
