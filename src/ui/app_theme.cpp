#include "ui/app_theme.h"

#include <QApplication>

namespace nuv {

void applyAppTheme(QApplication &application)
{
    application.setStyle(QStringLiteral("Fusion"));
}

} // namespace nuv
