/*
 * Drives a real PostprocessingScreenState with everything around it scripted. A test first sets
 * the fields of ports, secrets and the timings and writes its files under root, then calls
 * makeState or start, which hands them over to a new state. The state's calls come back to the
 * fakes, which log what they were asked and answer from the preset fields, so a test reads the
 * logs afterwards. Servers the state starts pass through noteLaunch into a shared list of ids.
 * TearDown drops the state first and then kills the processes in that list and the one the fake
 * server recorded.
 */
#pragma once

// A workspace on real folders: a temporary data root (APPDATA), a Documents
// folder, a program folder with the fake llama-server at its default place,
// an in-memory secure store and ports that play the window and the dialogs.

#include "base/background_work.h"
#include "base/event_waiter.h"
#include "base/unicode_text.h"
#include "fakes/http_test_server.h"
#include "llm/server_processes.h"
#include "model/secret_store.h"
#include "support/await_task.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/server_timings.h"
#include "support/test_process_control.h"
#include "support/test_processes.h"
#include "workspace/postprocessing_screen_state.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace nuv::test {

using namespace std::chrono_literals;

// Answers come from fields that a test may change while the state runs. Several calls suspend
// inside a coroutine, so the test must keep the event loop turning for them to finish.
class FakePorts : public WorkspacePorts {
public:
    bool minimized = false;
    QStringList windowCalls;
    std::optional<QString> documents;
    // With no answer left the dialog returns an empty list, as if nothing had been chosen.
    std::deque<QStringList> transcriptChoices; // answers of the transcript dialog, in turn
    // Not used up by a call: the same answer, or none, is given until the test changes it.
    std::optional<QString> savePath;           // answer of the save dialog
    // Pairs of the initial folder and the proposed file name, noted before dialogsFail is looked
    // at, so failed dialogs are logged too.
    QList<std::pair<std::optional<QString>, QString>> saveDialogs;
    QList<std::optional<QString>> transcriptDialogs;
    // Makes the transcript and save dialogs throw; the template file dialog does not look at it.
    bool dialogsFail = false;
    QString clipboard;
    int queueDialogsShown = 0;
    bool queueDialogOpen = false;
    QStringList accessMessages;
    bool openAccountFromAccessDialog = false;
    QList<QUrl> openedUrls;
    // Set by closeWindowAndExit, while terminateProcess sets terminatedWith. Neither ends the test
    // process, so a test can tell an orderly exit from a forced one by which of the two holds a
    // value.
    std::optional<int> exitCode;
    std::optional<int> terminatedWith;
    bool allowCloseFails = false;
    std::optional<SystemCheckResult> verdict = SystemCheckResult{QStringLiteral("ok"), {}};
    bool holdSystemCheck = false;
    // A clock that stands still until a test moves it, so texts made from the current time can be
    // compared exactly.
    QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(9, 7));
    std::deque<std::optional<QString>> templateFileChoices; // answers of the template file dialog, in turn
    int templateFileDialogs = 0;
    std::optional<QString> templateDialogNotice; // told to the template file dialog's notice
    QStringList openedDocuments;
    bool openDocumentFails = false;

    bool isWindowMinimized() override { return minimized; }
    void restoreWindow() override
    {
        minimized = false;
        windowCalls << QStringLiteral("restore");
    }
    void showWindow() override { windowCalls << QStringLiteral("show"); }
    void focusWindow() override { windowCalls << QStringLiteral("focus"); }
    void bringWindowToFront() override { windowCalls << QStringLiteral("front"); }
    void allowClose() override
    {
        windowCalls << QStringLiteral("allowClose");
        // The call is logged before it fails, so windowCalls shows the attempt in both cases.
        if (allowCloseFails)
            throw std::runtime_error("window gone");
    }
    void closeWindowAndExit(int code) override
    {
        windowCalls << QStringLiteral("close");
        exitCode = code;
    }
    void terminateProcess(int code) override { terminatedWith = code; }

    QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder) override
    {
        transcriptDialogs.append(initialFolder);
        if (dialogsFail)
            throw std::runtime_error("ProcessException: powershell не запустился");
        if (transcriptChoices.empty())
            co_return QStringList();
        // Copied out before pop_front, which destroys the element that front() refers to.
        QStringList answer = transcriptChoices.front();
        transcriptChoices.pop_front();
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                           QString fileName) override
    {
        saveDialogs.append({initialFolder, fileName});
        if (dialogsFail)
            throw std::runtime_error("ProcessException: powershell не запустился");
        std::optional<QString> answer = savePath;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> documentsDirectory() override
    {
        std::optional<QString> answer = documents;
        co_return answer;
    }
    // Stays pending until closeQueueDialog clears the flag, then ends within about a millisecond
    // of event loop time. A test that leaves the flag set leaves this coroutine polling.
    QCoro::Task<> runQueueDialog() override
    {
        ++queueDialogsShown;
        queueDialogOpen = true;
        while (queueDialogOpen)
            co_await QCoro::sleepFor(1ms);
    }
    void closeQueueDialog() override { queueDialogOpen = false; }
    QCoro::Task<bool> runKvorAccessDialog(QString message) override
    {
        accessMessages.append(message);
        co_return openAccountFromAccessDialog;
    }
    QCoro::Task<> setClipboardText(QString text) override
    {
        clipboard = text;
        co_return;
    }
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        openedUrls.append(url);
        co_return true;
    }
    QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice) override
    {
        ++templateFileDialogs;
        // As the platform tells when Windows' own dialog did not open.
        if (templateDialogNotice && notice)
            notice(*templateDialogNotice);
        // An empty queue means a dialog closed without a choice. A queued nullopt means the same,
        // but lets a later answer follow it: {nullopt, "a.docx"} cancels once and then chooses.
        if (templateFileChoices.empty())
            co_return std::nullopt;
        std::optional<QString> answer = templateFileChoices.front();
        templateFileChoices.pop_front();
        co_return answer;
    }
    QCoro::Task<> openDocumentFile(QString path) override
    {
        openedDocuments.append(path);
        if (openDocumentFails)
            throw std::runtime_error("ProcessException: xdg-open: Не удалось открыть документ.");
        co_return;
    }
    QDateTime currentDateTime() override { return now; }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        while (holdSystemCheck)
            co_await QCoro::sleepFor(1ms);
        // Read after the hold ends, so a test can change the verdict while the check is still
        // waiting.
        std::optional<SystemCheckResult> answer = verdict;
        co_return answer;
    }
};

// The platform's detached start, with the id of every process it started
// noted.
inline QCoro::Task<QProcess *> noteLaunch(std::shared_ptr<QList<qint64>> launched,
                                          QCoro::Task<QProcess *> starting)
{
    // If the start throws, the exception passes on from here and no id is noted.
    QProcess *process = co_await std::move(starting);
    // The list is held through a shared_ptr in this coroutine's own frame, so it is still there
    // when a slow start ends late.
    launched->append(process->processId());
    co_return process;
}

// The in-memory store, whose next writes can be made to take a while, or
// be held until the test lets them go.
class SlowSecretStore : public InMemorySecretStore {
public:
    // Counts down by one per write. With 1, the first write sleeps 50 ms and a second one issued
    // meanwhile does not, so the second can reach the store first.
    int slowWrites = 0;
    bool holdWrites = false;
    int heldWrites = 0; // writes waiting now
    void releaseWrites()
    {
        // Cleared before the wake, because a woken write tests the flag again and would go back to
        // waiting if it were still set.
        holdWrites = false;
        writeWaiter_.wake();
    }
    // Reads wait while set, as for a store that asks for its password.
    bool holdReads = false;
    int heldReads = 0;
    void releaseReads()
    {
        holdReads = false;
        readWaiter_.wake();
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        ++heldReads;
        while (holdReads)
            co_await readWaiter_.wait();
        --heldReads;
        // Looked up after the hold, so a held read sees values that were written while it waited.
        // The qualified name calls the base version and not this override again.
        co_return co_await InMemorySecretStore::read(key);
    }

    QCoro::Task<> write(QString key, QString value) override
    {
        if (slowWrites > 0) {
            --slowWrites;
            co_await QCoro::sleepFor(50ms);
        }
        // Counted after the 50 ms sleep, so a slowed write is not yet a held one. Without a hold
        // nothing suspends before the count drops again.
        ++heldWrites;
        while (holdWrites)
            co_await writeWaiter_.wait();
        --heldWrites;
        co_await InMemorySecretStore::write(key, value);
    }

private:
    EventWaiter writeWaiter_;
    EventWaiter readWaiter_;
};

inline const QByteArray kTranscriptHeader = R"({"_meta":{"format":"nuv_transcript","version":1}})";

// One JSON record on one line, such as {"speaker":"1","text":"Да"}. The dump escapes quotes and
// line breaks in the text, which would otherwise break the line-by-line format.
inline QByteArray utterance(const char *speaker, const QString &text)
{
    OrderedJson line{{"speaker", speaker}, {"text", text.toStdString()}};
    return QByteArray::fromStdString(line.dump());
}

// Members are destroyed in reverse order, so ports and secrets, which the state refers to, are
// declared before it, and root, which holds the files, comes first of them all.
class WorkspaceTest : public ::testing::Test {
public:
    QTemporaryDir root;
    ScopedEnv env;
    FakePorts ports;
    SlowSecretStore secrets;
    std::unique_ptr<PostprocessingScreenState> state;
    std::shared_ptr<TestProcessControl> processControl = std::make_shared<TestProcessControl>();
    std::shared_ptr<QList<qint64>> launched = std::make_shared<QList<qint64>>(); // server processes
    // The polling pauses add up to 180 times 20 ms, or 3.6 s. These values are handed over in
    // makeState, so a test changes them before that call.
    WorkspaceTimings timings{
        .apiPollPause = 20ms, .apiPollAttempts = 180, .progressTick = 1000ms, .closeWatchdog = 5000ms};
    LocalServerTimings serverTimings = testServerTimings();
    KvorTimeouts kvorTimeouts{.connect = 2s};

    void SetUp() override
    {
        // Points the data root and the home folder into root and removes the two other variables,
        // so that lookups through them cannot reach the real user's folders.
        env.set("APPDATA", path("appdata").toUtf8());
        env.set("HOME", path("home").toUtf8());
        env.unset("PROGRAMDATA");
        env.unset("USERPROFILE");
        // Passed through the environment because the state, not the test, chooses the server's
        // arguments. The record path must be the one killRecordedServer reads.
        env.set("FAKE_LLAMA_LIFETIME_MS", "20000");
        env.set("FAKE_LLAMA_SCENARIO", "serve");
        env.set("FAKE_LLAMA_RECORD", path("record.json").toUtf8());
        // The appdata folder is not made here; writeFile creates it when needed, so a test that
        // writes nothing begins without it.
        QDir().mkpath(path("home"));
        QDir().mkpath(path("Documents"));
        QDir().mkpath(path("runtime"));
        ports.documents = nativePath(path("Documents")); // as the platform's query answers
    }

    void TearDown() override
    {
        // Goes first, so that no live state can start another server while the ids below are being
        // killed.
        state.reset();
        // The server's program file is a copy under root, and Windows does not delete the file of
        // a running program, so servers must end before root removes its folder.
        killRecordedServer();
        for (const qint64 processId : std::as_const(*launched))
            killProcess(processId);
    }

    QString path(const QString &relative) const { return root.filePath(relative); }
    // Must name the same folder that the workspace derives from APPDATA; otherwise files written
    // here would go unread. Creates nothing.
    QString storage() const { return path("appdata/NUV_vudozorad"); }

    void makeState(ShellSession shell = {})
    {
        // As in the program, where one state lives per process: a new state
        // reads the configuration once an earlier one's writes have ended
        // (under Windows a file being replaced cannot be opened meanwhile).
        waitForBackgroundWork();
        WorkspaceServices services;
        // The store belongs to the fixture and outlives a state, so secrets are still there after
        // a second makeState, as after a restart.
        services.secretStore = &secrets;
        services.runtimeDirectory = path("runtime");
        services.serverTimings = serverTimings;
        services.processControl = processControl;
        // Captures the shared list and not the fixture, so a start that is still pending holds
        // nothing of the fixture itself.
        services.processStarter = [launched = launched](QString program, QStringList arguments,
                                                        QString folder) {
            return noteLaunch(
                launched, startDetachedProcess(std::move(program), std::move(arguments), std::move(folder)));
        };
        // Takes the hardware id from a file in root, so it does not depend on the machine that
        // runs the tests.
        services.hwidSources = KvorHwidSources{KvorHwidSources::Reader::files, QString(), 1s, {hwidFile()}};
        services.kvorTimeouts = kvorTimeouts;
        // On a second call the new state is built before the old one is destroyed, so both exist
        // while the constructor runs.
        state = std::make_unique<PostprocessingScreenState>(std::move(services), ports, std::move(shell),
                                                            timings);
    }

    // Makes the state, starts it and waits until the start-up has ended and
    // the start-up transcript, read beside it, has been added.
    void start(std::optional<QString> transcript = std::nullopt)
    {
        makeState();
        state->initState(transcript);
        awaitTask(state->waitUntilInitialized());
        // Turns the event loop for up to five seconds, Qt's default, so a transcript that never
        // arrives gives a failure and not a hang.
        EXPECT_TRUE(QTest::qWaitFor([this] { return state->readingSourcePaths().isEmpty(); }));
    }

    // Waits until the search under way has delivered its hits.
    void waitForSearch()
    {
        // Returns at once when no search is running, so call it after the search has been asked
        // for. A failed ASSERT leaves just this helper; the test itself goes on.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !state->searching(); }));
    }

    QString hwidFile()
    {
        const QString file = path("board_serial");
        // Written once, so a serial that a test has put there beforehand, or changed between two
        // states, is kept.
        if (!QFile::exists(file)) {
            QFile serial(file);
            EXPECT_TRUE(serial.open(QIODevice::WriteOnly));
            serial.write("PF2ABCDE\n");
        }
        return file;
    }

    // Replaces the whole file and creates missing parent folders. The file is flushed and closed
    // when out goes out of scope, so it can be read as soon as this returns.
    void writeFile(const QString &file, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    }

    // Writes past the state, so call it before makeState: a state that has already read its
    // configuration would not see it here.
    void writeConfig(const OrderedJson &json)
    {
        writeFile(storage() + "/app_config.json", QByteArray::fromStdString(json.dump(2)));
    }

    // The configuration file, once the writes asked for have ended.
    OrderedJson readConfig() const
    {
        if (state)
            awaitTask(state->configWritesDone());
        QFile file(storage() + "/app_config.json");
        // A file that cannot be opened gives a null value. A damaged one gives a discarded value,
        // since parsing runs with exceptions turned off, so a test can tell the two apart.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return OrderedJson::parse(file.readAll().toStdString(), nullptr, false);
    }

    QString writeProfile(const QString &fileName, const QString &name, const QStringList &topics)
    {
        // Made an array explicitly, so that a profile without topics gets [] and not null.
        OrderedJson list = OrderedJson::array();
        for (const QString &topic : topics)
            list.push_back({{"name", topic.toStdString()}, {"note", ""}});
        const QString file = storage() + "/processing_profiles/" + fileName;
        writeFile(file,
                  QByteArray::fromStdString(
                      OrderedJson{{"version", 2}, {"name", name.toStdString()}, {"topics", list}}.dump(2)));
        return nativePath(file); // as the workspace names the profile
    }

    // Puts a line break before each record and none at the end: two records give three lines, and
    // an empty list gives the header alone.
    QString writeTranscript(const QString &fileName, const QList<QByteArray> &lines)
    {
        QByteArray bytes = kTranscriptHeader;
        for (const QByteArray &line : lines)
            bytes += '\n' + line;
        const QString file = path(fileName);
        writeFile(file, bytes);
        return file;
    }

    QString simpleTranscript(const QString &fileName = QStringLiteral("беседа.nuv"))
    {
        return writeTranscript(fileName, {utterance("1", QStringLiteral("Где вы работали?")),
                                          utterance("2", QStringLiteral("Водителем в такси."))});
    }

    // The local server: the fake at the default place of the program
    // folder and one model in the models folder.
    void installLocalServer()
    {
        const QString server = path("runtime/" + QString::fromUtf16(kDefaultLlamaServerPath));
        QDir().mkpath(QFileInfo(server).absolutePath());
        // QFile::copy does not overwrite, so a second installation would fail without this.
        QFile::remove(server);
        ASSERT_TRUE(QFile::copy(QStringLiteral(NUV_FAKE_LLAMA_SERVER), server));
        // Four bytes and not a loadable model, because the server that would load it is the fake.
        writeFile(storage() + "/models/model.gguf", "GGUF");
    }

    // Finds the server by the id it wrote itself, so it also reaches one that did not go through
    // the state's starter. Having no record is normal for tests without a server.
    void killRecordedServer()
    {
        QFile file(path("record.json"));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const OrderedJson record = OrderedJson::parse(file.readAll().toStdString(), nullptr, false);
        // A half-written record parses to a discarded value, which is not an object and is passed
        // over.
        if (record.is_object() && record.contains("pid"))
            killProcess(record["pid"].get<qint64>());
    }

    static bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s)
    {
        return HttpTestServer::waitUntil(condition, limit);
    }
};

} // namespace nuv::test
