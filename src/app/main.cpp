// The program's entry: one instance per user session, the command pipe through
// which later starts hand over their transcript, the file association, the
// main window and the workspace.

#include "base/background_work.h"
#include "model/keychain_secret_store.h"
#include "shell/app_instance_lock.h"
#include "shell/instance_command_pipe.h"
#include "shell/quit_requests.h"
#include "shell/transcript_file_association.h"
#include "ui/app_theme.h"
#include "ui/desktop_ports.h"
#include "ui/main_window.h"
#include "ui/qt_translations.h"
#include "workspace/postprocessing_screen_state.h"

#include <QApplication>
#include <QDebug>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

// The end of the program after its event loop: the operator's files being
// written (a saved report, a template, the configuration) get this long to
// be finished; reads and searches still running are abandoned.
constexpr auto kWritesAtEndLimit = 10s;
// And nothing at all keeps the process beyond this (a destructor waiting on
// a child, a library's clean-up).
constexpr auto kEndLimit = kWritesAtEndLimit + 5s;

// Starts the pipe server and waits for its ready signal; a failure leaves the
// application without hand-overs.
QCoro::Task<> startPipe(nuv::InstanceCommandPipe *pipe, bool &done, QEventLoop &loop)
{
    try {
        co_await pipe->start();
    } catch (...) {
    }
    done = true;
    loop.quit();
}

QCoro::Task<> registerAssociation()
{
    try {
        co_await nuv::registerTranscriptFileAssociation();
    } catch (...) {
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromUtf16(nuv::kMainWindowTitle));

    const std::optional<QString> transcriptPath =
        nuv::transcriptPathFromArguments(application.arguments().mid(1));

    std::optional<nuv::AppInstanceLock> lock = nuv::AppInstanceLock::tryAcquire();
    if (!lock) {
        if (transcriptPath)
            nuv::InstanceCommandPipe::sendOpenTranscript(*transcriptPath);
        nuv::AppInstanceLock::activateExistingInstance();
        return 0;
    }

    nuv::ShellSession shell;
    shell.instanceLock = std::move(lock);
    shell.commandPipe = std::make_unique<nuv::InstanceCommandPipe>();
    {
        QEventLoop loop;
        bool done = false;
        startPipe(shell.commandPipe.get(), done, loop);
        if (!done)
            loop.exec();
    }
    registerAssociation();

    nuv::applyAppTheme(application);
    nuv::installQtTranslations(application);

    nuv::KeychainSecretStore secrets;
    nuv::DesktopWorkspacePorts ports;
    nuv::WorkspaceServices services;
    services.secretStore = &secrets;
    nuv::PostprocessingScreenState state(std::move(services), ports, std::move(shell));

    nuv::MainWindow window(state);
    ports.setWindow(&window);
    window.setCloseHandler([&state] { state.onWindowClose(); });
    // A kill, Ctrl+C, a lost terminal or the end of the session ends the
    // program as closing its window does.
    auto quitRequests = std::make_unique<nuv::QuitRequestWatcher>();
    QObject::connect(quitRequests.get(), &nuv::QuitRequestWatcher::quitRequested, &state,
                     [&state] { state.onWindowClose(); });
    window.showMaximized();
    window.raise();
    window.activateWindow();

    state.initState(transcriptPath);
    const int exitCode = application.exec();
    quitRequests.reset(); // from here on such a request ends the program at once
    nuv::endProcessAfter(kEndLimit, exitCode);
    if (!nuv::waitForBackgroundWrites(kWritesAtEndLimit)) {
        // Named one by one: the operator's window is gone, the log is all
        // that tells which file was not written.
        for (const QString &what : nuv::unfinishedBackgroundWrites())
            qWarning().noquote() << "Writing" << (what.isEmpty() ? QStringLiteral("a file") : what)
                                 << "did not end in time; the program ends without it.";
    }
    return exitCode;
}
