// The shell tests need a QApplication: the dialogs and window activation use
// widgets (on the offscreen platform).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Also when the test list is collected, which runs without the tests'
    // environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
