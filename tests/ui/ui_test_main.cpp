// Test runner of the desktop program: one QApplication for every test.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    // Tests never need a display; honour an explicit choice, default to offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The operations record undo files under XDG_STATE_HOME: keep them out of the real home.
    QTemporaryDir state;
    if (!state.isValid()) {
        return 1;
    }
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
