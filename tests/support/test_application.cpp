// One QCoreApplication for the whole test program, made before any test
// runs: event loops, timers, network replies and child processes need it.
// awaitTask makes one only once the task has already started, too late for a
// task that starts a child process or a request before its first wait.
#include <QCoreApplication>

namespace {

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "nuv_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

[[maybe_unused]] QCoreApplication &instance = application();

} // namespace
