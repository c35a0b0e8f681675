#pragma once

// The application's main window over a real workspace state, for widget
// tests: a temporary HOME with real profile and template folders, an
// in-memory secure store, and the desktop ports with only the file dialogs,
// the Documents folder, the clipboard, the capability check and the process
// exit replaced. Dialog tests open their dialogs from this window.
//
//   WorkspaceFixture fixture;
//   fixture.writeProfile("Интервью", {"Тема 1"});
//   const QString path = fixture.writeTranscript("a.nuv", {{"1", "Добрый день"}});
//   fixture.start(path);                       // initState + the window shown
//   fixture.window().documentArea()->...

#include "base/child_process.h"
#include "model/app_config.h"
#include "model/secret_store.h"
#include "shell/instance_command_pipe.h"
#include "support/await_task.h"
#include "support/scoped_env.h"
#include "ui/desktop_ports.h"
#include "ui/main_window.h"
#include "workspace/postprocessing_screen_state.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nuv::test {

// The shown top-level window with the object name, or null.
inline QWidget *openWindow(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == objectName)
            return widget;
    }
    return nullptr;
}

// A click that comes from the window system to the widget's window, as a
// real one does (QTest's widget overload would hand it to the widget
// directly, past Qt's modality and an open pop-up).
inline void clickThroughWindow(QWidget *widget)
{
    QWidget *top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

// Turns the wheel by notches (positive: away from the operator, which
// scrolls up) over a point of the window, as the window system hands the
// wheel to it: the widget under the pointer gets it, a widget that takes
// the focus by the wheel takes it first, and a widget that ignores the
// wheel leaves it to the widgets that hold it.
inline void wheelThroughWindow(QWidget *window, QPoint at, int notches)
{
    QWheelEvent wheel(QPointF(at), QPointF(window->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(window->windowHandle(), &wheel);
}

// Presses Tab in the widget's window, as the window system hands keys to
// it, until the widget has the focus; false when a round of the window's
// focus chain does not reach it.
inline bool tabTo(QWidget *widget)
{
    for (int i = 0; i < 80 && !widget->hasFocus(); ++i)
        QTest::keyClick(widget->window()->windowHandle(), Qt::Key_Tab);
    return widget->hasFocus();
}

class TestPorts : public DesktopWorkspacePorts {
public:
    // Answers of the next dialogs.
    QStringList transcriptFilesToChoose;
    std::optional<QString> savePathToChoose;
    // What the dialogs were asked.
    int transcriptDialogs = 0;
    std::optional<QString> saveDialogFolder;
    QString saveDialogName;
    QString clipboard;
    QString documents;
    std::optional<int> exitCode;
    // The template file dialog's answers in turn (none left: cancelled), and
    // the documents handed to the desktop's opener.
    QList<std::optional<QString>> templateFilesToChoose;
    int templateFileDialogs = 0;
    std::optional<QString> templateDialogNotice; // told to the template file dialog's notice
    QStringList openedDocuments;
    // The opener's failure, when it is to fail.
    std::optional<QString> openFailure;

    QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString>) override
    {
        ++transcriptDialogs;
        QStringList chosen = transcriptFilesToChoose;
        co_return chosen;
    }
    QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> folder,
                                                           QString fileName) override
    {
        saveDialogFolder = folder;
        saveDialogName = fileName;
        std::optional<QString> chosen = savePathToChoose;
        co_return chosen;
    }
    QCoro::Task<std::optional<QString>> documentsDirectory() override
    {
        std::optional<QString> folder = documents;
        co_return folder;
    }
    QCoro::Task<> setClipboardText(QString text) override
    {
        clipboard = text;
        co_return;
    }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice) override
    {
        ++templateFileDialogs;
        // As the platform tells when Windows' own dialog did not open.
        if (templateDialogNotice && notice)
            notice(*templateDialogNotice);
        std::optional<QString> answer;
        if (!templateFilesToChoose.isEmpty())
            answer = templateFilesToChoose.takeFirst();
        co_return answer;
    }
    QCoro::Task<> openDocumentFile(QString path) override
    {
        openedDocuments << path;
        if (openFailure)
            throw ProcessException(QStringLiteral("xdg-open"), {path}, *openFailure);
        co_return;
    }
    void closeWindowAndExit(int code) override { exitCode = code; }
    void terminateProcess(int code) override { exitCode = code; }
};

class WorkspaceFixture {
public:
    WorkspaceFixture()
    {
        env_.set("HOME", home_.path().toUtf8());
        env_.unset("APPDATA");
        env_.unset("USERPROFILE");
        QDir(home_.path()).mkpath(QStringLiteral("Documents"));
        QDir(home_.path()).mkpath(QStringLiteral("transcripts"));
        ports_.documents = home_.filePath(QStringLiteral("Documents"));
    }

    ~WorkspaceFixture()
    {
        window_.reset();
        state_.reset();
    }

    QString home() const { return home_.path(); }
    TestPorts &ports() { return ports_; }
    PostprocessingScreenState &state() { return *state_; }
    MainWindow &window() { return *window_; }

    // A transcript file with the utterances (speaker label, text).
    QString writeTranscript(const QString &name, const std::vector<std::pair<QString, QString>> &utterances)
    {
        QByteArray content = R"({"_meta":{"format":"nuv_transcript","version":1}})";
        content += '\n';
        for (const auto &[speaker, text] : utterances) {
            nlohmann::ordered_json line{{"speaker", speaker.toStdString()}, {"text", text.toStdString()}};
            content += QByteArray::fromStdString(line.dump()) + '\n';
        }
        const QString path = QDir(home_.filePath(QStringLiteral("transcripts"))).filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    // A processing profile in the profiles folder of the temporary HOME.
    void writeProfile(const QString &name, const QStringList &topics)
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const QString &topic : topics)
            list.push_back({{"name", topic.toStdString()}, {"note", ""}});
        const nlohmann::ordered_json profile{{"version", 2}, {"name", name.toStdString()}, {"topics", list}};
        const QString folder = processingProfilesDirectory();
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(name + QStringLiteral(".json")));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(profile.dump(2)));
    }

    // Builds the state and the window, starts the workspace with the
    // transcript given on the command line, shows the window and waits for
    // the start-up sequence (and the transcript) to finish.
    void start(std::optional<QString> transcript = std::nullopt, QSize size = QSize(1280, 800))
    {
        WorkspaceServices services;
        services.secretStore = &secrets_;
        services.runtimeDirectory = home_.filePath(QStringLiteral("program"));
        QDir().mkpath(services.runtimeDirectory);
        state_ = std::make_unique<PostprocessingScreenState>(std::move(services), ports_);
        window_ = std::make_unique<MainWindow>(*state_);
        ports_.setWindow(window_.get());
        window_->resize(size);
        window_->show();
        (void)QTest::qWaitForWindowExposed(window_.get());
        state_->initState(transcript);
        awaitTask(state_->waitUntilInitialized());
        if (transcript)
            (void)QTest::qWaitFor(
                [this] { return !state_->sourceFiles().isEmpty() || state_->errorBanner(); });
        settle();
    }

    // The secure store the workspace uses; set its failures before start().
    InMemorySecretStore &secrets() { return secrets_; }

    // Lets posted events, layouts and zero timers run.
    static void settle()
    {
        for (int i = 0; i < 4; ++i) {
            QApplication::sendPostedEvents();
            QApplication::processEvents();
        }
        QTest::qWait(20);
    }

private:
    QTemporaryDir home_;
    ScopedEnv env_;
    InMemorySecretStore secrets_;
    TestPorts ports_;
    std::unique_ptr<PostprocessingScreenState> state_;
    std::unique_ptr<MainWindow> window_;
};

} // namespace nuv::test
