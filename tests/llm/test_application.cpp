// One QCoreApplication for the whole test program: event loops, timers,
// network replies and child processes need it.
#include <QCoreApplication>

namespace {

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "llm_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

[[maybe_unused]] QCoreApplication &instance = application();

} // namespace
