#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>

int main(int argc, char** argv) {
    // Widgets without a display; the tests never need a screen.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The window's remembered layout goes to a folder of this process, never the user's own.
    char folder[] = "/tmp/vesk-desktop-config-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    int code = 1;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(folder);
    return code;
}
