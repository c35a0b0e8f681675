#pragma once

// Screenshots of named screens for review. When NUV_SCREENSHOT_DIR is set
// (CTest sets it to <build>/screenshots), saveScreenshot lays out and paints
// the widget's window and writes it as <dir>/<name>.png; without the variable
// it does nothing. Name screens "<area>-<state>", e.g. "workspace-empty",
// "settings-local-server".

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

namespace nuv::test {

inline QString screenshotDirectory()
{
    return qEnvironmentVariable("NUV_SCREENSHOT_DIR");
}

// Returns the path written, or an empty text when screenshots are off or the
// file could not be written.
inline QString saveScreenshot(QWidget *widget, const QString &name)
{
    const QString folder = screenshotDirectory();
    if (folder.isEmpty() || widget == nullptr)
        return {};
    QWidget *window = widget->window();
    for (int i = 0; i < 3; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
    if (!QDir().mkpath(folder))
        return {};
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    return window->grab().save(path) ? path : QString();
}

} // namespace nuv::test
