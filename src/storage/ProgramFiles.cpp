#include "storage/ProgramFiles.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "vesk/InstallDirs.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The path without a trailing separator, so that parent_path() climbs one folder.
fs::path Folder(const fs::path& dir) {
    fs::path normal = dir.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// The prefix that dir is the installed folder installDir of, when it is one.
std::optional<fs::path> PrefixOf(const fs::path& dir, const fs::path& installDir) {
    const fs::path folder = Folder(dir);
    if (installDir.is_absolute())
        return folder == Folder(installDir) ? std::optional<fs::path>(fs::path("/")) : std::nullopt;
    fs::path prefix = folder;
    for (auto it = installDir.begin(); it != installDir.end(); ++it) {
        if (it->empty()) continue;
        if (!prefix.has_relative_path()) return std::nullopt;
        prefix = prefix.parent_path();
    }
    if (Folder(prefix / installDir) != folder) return std::nullopt;
    return prefix;
}

std::string FileIn(const fs::path& dir, const char* name) {
    return (dir / name).lexically_normal().string();
}

}  // namespace

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string ExecutableDir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return WithSlash(ec ? std::string(".") : exe.parent_path().string());
}

void RaiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

TProgramFiles ProgramFilesFor(const std::string& programDir) {
    const fs::path dir = Folder(programDir);
    std::optional<fs::path> prefix = PrefixOf(dir, kInstallBinDir);
    if (!prefix) prefix = PrefixOf(dir, kInstallLibexecDir);
    std::error_code ec;
    if (prefix && !fs::is_directory(*prefix / kInstallDataDir, ec)) prefix.reset();

    TProgramFiles files;
    if (prefix) {
        files.Installed = true;
        files.LoginComponent = FileIn(*prefix / kInstallLibDir, kLoginComponentFile);
        files.ServiceProgram = FileIn(*prefix / kInstallBinDir, kServiceProgram);
        files.DesktopProgram = FileIn(*prefix / kInstallLibexecDir, kDesktopProgram);
        files.TemplateHome = WithSlash(FileIn(*prefix / kInstallDataDir, "home"));
        files.DefaultHome = WithSlash(kServiceHomeDir);
    } else {
        files.LoginComponent = FileIn(dir / ".." / "lib", kLoginComponentFile);
        files.ServiceProgram = FileIn(dir, kServiceProgram);
        files.DesktopProgram = FileIn(dir, kDesktopProgram);
        files.TemplateHome = WithSlash(kSourceHomeDir);
        files.DefaultHome = WithSlash(dir.string());
    }
    return files;
}

const TProgramFiles& ProgramFiles() {
    static const TProgramFiles files = ProgramFilesFor(ExecutableDir());
    return files;
}

std::string ResolveProgramDir(const std::string& explicitHome, const char* argv0) {
    if (!explicitHome.empty()) return WithSlash(fs::absolute(explicitHome).lexically_normal());
    if (const char* env = std::getenv("VESK_HOME"); env && *env)
        return WithSlash(fs::absolute(env).lexically_normal());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec && argv0) exe = fs::absolute(argv0);
    return ProgramFilesFor(exe.parent_path().string()).DefaultHome;
}

}  // namespace vesk
