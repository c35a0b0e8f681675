// One QApplication for a test program of widgets, made before any test runs
// and dressed in the application's theme once main() has started (the
// embedded fonts register in static constructors of their own), so screens
// look as they do for the operator. It is destroyed when the tests end,
// before the program's exit handlers: destroyed among them, it would reach
// font caches that are already gone. Link this file instead of
// test_application.cpp.
#include "ui/app_theme.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

QApplication *application()
{
    static int argc = 1;
    static char name[] = "nuv_ui_tests";
    static char *argv[] = {name, nullptr};
    // Listing the tests (CTest's discovery) runs without the test
    // environment, and a screen may be missing there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication *app = new QApplication(argc, argv);
    return app;
}

class ThemeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { nuv::applyAppTheme(*application()); }
    void TearDown() override { delete application(); }
};

[[maybe_unused]] QApplication *instance = application();
[[maybe_unused]] ::testing::Environment *const themeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ThemeEnvironment);

} // namespace
