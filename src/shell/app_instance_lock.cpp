#include "app_instance_lock.h"

#include "shell/native/window_activation.h"

#include <QGuiApplication>
#include <QWindow>

namespace nuv {

std::optional<AppInstanceLock> AppInstanceLock::tryAcquire()
{
    auto mutex = native::InstanceMutex::tryAcquire(kInstanceMutexName);
    if (!mutex)
        return std::nullopt;
    return AppInstanceLock(std::move(*mutex));
}

void AppInstanceLock::activateExistingInstance()
{
    const QString title = QString::fromUtf16(kMainWindowTitle);
#ifdef Q_OS_WIN
    native::activateTopLevelWindow(title.toStdString());
#else
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
        return;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->title() != title)
            continue;
        if (window->windowStates() & Qt::WindowMinimized)
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->setVisible(true);
        window->raise();
        window->requestActivate();
        return;
    }
#endif
}

void AppInstanceLock::release()
{
    mutex_.release();
}

} // namespace nuv
