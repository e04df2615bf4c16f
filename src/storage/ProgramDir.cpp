#include "storage/ProgramDir.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace vesk {
namespace {

std::mutex dirLock;
std::string programDir = "./";

std::string WithSlash(std::string dir) {
    if (dir.empty()) return "./";
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

const std::string& ProgramDir() {
    std::lock_guard lock(dirLock);
    return programDir;
}

void SetProgramDir(std::string dir) {
    std::lock_guard lock(dirLock);
    programDir = WithSlash(std::move(dir));
}

std::string ExecutableDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return WithSlash(ec ? std::string(".") : exe.parent_path().string());
}

void RaiseOpenFileLimit() {
    rlimit files{};
    // An unprivileged process may raise its soft limit up to the hard one. A failure leaves the
    // old limit in force.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

std::string ResolveProgramDir(const std::string& explicitHome, const char* argv0) {
    namespace fs = std::filesystem;
    if (!explicitHome.empty()) return WithSlash(fs::absolute(explicitHome).lexically_normal());
    if (const char* env = std::getenv("VESK_HOME"); env && *env)
        return WithSlash(fs::absolute(env).lexically_normal());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec && argv0) exe = fs::absolute(argv0);
    return WithSlash(exe.parent_path());
}

}  // namespace vesk
