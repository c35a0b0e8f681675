// A later start of the application, for the shell tests. Modes:
//   open <path> <limitMs>   hand a transcript over; prints "yes" or "no"
//   lock                    try the instance lock; prints "acquired" or "taken"
#include "shell/app_instance_lock.h"
#include "shell/instance_command_pipe.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 4 && arguments.at(1) == QStringLiteral("open")) {
        nuv::CommandPipeTimings timings;
        timings.openTranscriptLimit = std::chrono::milliseconds(arguments.at(3).toInt());
        std::puts(nuv::InstanceCommandPipe::sendOpenTranscript(arguments.at(2), timings) ? "yes" : "no");
        return 0;
    }
    if (arguments.size() == 2 && arguments.at(1) == QStringLiteral("lock")) {
        std::puts(nuv::AppInstanceLock::tryAcquire() ? "acquired" : "taken");
        return 0;
    }
    return 2;
}
