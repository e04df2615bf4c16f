// Where the programs find their own files: installed under a prefix, or in the build tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TempHome.hpp"
#include "storage/ProgramFiles.hpp"
#include "vesk/InstallDirs.hpp"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace {

std::string In(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).lexically_normal().string();
}

}  // namespace

TEST(ProgramFiles, InstalledProgramsFindTheirFilesUnderTheirPrefix) {
    TTempDir dir;
    const std::string prefix = dir.Path + "root/usr";
    fs::create_directories(In(prefix, kInstallBinDir));
    fs::create_directories(In(prefix, kInstallLibexecDir));
    fs::create_directories(In(prefix, kInstallDataDir));
    // The service program in bin/ and the desktop program in libexec/vesk see the same files,
    // with or without a trailing "/".
    for (const std::string& programDir :
         {In(prefix, kInstallBinDir), In(prefix, kInstallBinDir) + "/",
          In(prefix, kInstallLibexecDir), In(prefix, kInstallLibexecDir) + "/"}) {
        SCOPED_TRACE(programDir);
        const TProgramFiles files = ProgramFilesFor(programDir);
        EXPECT_TRUE(files.Installed);
        EXPECT_EQ(files.LoginComponent, In(In(prefix, kInstallLibDir), "YMSG12ENCRYPT.so"));
        EXPECT_EQ(files.ServiceProgram, In(In(prefix, kInstallBinDir), "vesk"));
        EXPECT_EQ(files.DesktopProgram, In(In(prefix, kInstallLibexecDir), "vesk-desktop"));
        EXPECT_EQ(files.TemplateHome, In(In(prefix, kInstallDataDir), "home") + "/");
        EXPECT_EQ(files.DefaultHome, std::string(kServiceHomeDir) + "/");
    }
}

TEST(ProgramFiles, ElsewhereTheBuildTreeLayoutHolds) {
    TTempDir dir;
    // A bin/ without an installed share/vesk beside it, and a folder that is no install folder
    // even though the data folder is there.
    fs::create_directories(dir.Path + "build/bin");
    fs::create_directories(In(dir.Path + "other", kInstallDataDir));
    fs::create_directories(dir.Path + "other/tests");
    for (const std::string& programDir : {dir.Path + "build/bin", dir.Path + "other/tests/"}) {
        SCOPED_TRACE(programDir);
        const std::string folder = fs::path(programDir).lexically_normal().string();
        const std::string bare =
            folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
        const TProgramFiles files = ProgramFilesFor(programDir);
        EXPECT_FALSE(files.Installed);
        EXPECT_EQ(files.LoginComponent, In(bare + "/../lib", "YMSG12ENCRYPT.so"));
        EXPECT_EQ(files.ServiceProgram, bare + "/vesk");
        EXPECT_EQ(files.DesktopProgram, bare + "/vesk-desktop");
        EXPECT_EQ(files.TemplateHome, std::string(VESK_SOURCE_DIR) + "/home/");
        EXPECT_EQ(files.DefaultHome, bare + "/");
    }
}

TEST(ProgramFiles, TheHomeIsTheArgumentThenTheEnvironmentThenTheDefault) {
    TTempDir dir;
    const char* old = std::getenv("VESK_HOME");
    const std::string saved = old ? old : "";
    ::setenv("VESK_HOME", (dir.Path + "env").c_str(), 1);
    EXPECT_EQ(ResolveProgramDir(dir.Path + "given", nullptr), dir.Path + "given/");
    EXPECT_EQ(ResolveProgramDir("", nullptr), dir.Path + "env/");
    ::unsetenv("VESK_HOME");
    // This test runs from the build tree.
    EXPECT_EQ(ResolveProgramDir("", nullptr), ExecutableDir());
    EXPECT_EQ(ProgramFiles().DefaultHome, ExecutableDir());
    if (old) ::setenv("VESK_HOME", saved.c_str(), 1);
}
