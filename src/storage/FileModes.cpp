/*
 * Keeps files closed to other users: it sets the process's umask, corrects the mode of existing
 * paths, replaces a file through a temporary one and lists the paths that others can still reach.
 */
#include "storage/FileModes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "storage/f_IMConsts.hpp"

namespace vesk {
namespace fs = std::filesystem;

// A file asked for with 0666 becomes 0600 under 077 and 0640 under 027.
void UsePrivateFileModes(bool groupRead) {
    ::umask(groupRead ? 027 : 077);
}

void MakePrivate(const std::string& path, bool groupRead) {
    struct stat st {};
    // A missing path is passed over, and so is a symbolic link, since chmod would change its
    // target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const bool runnable = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR);
    mode_t mode = runnable ? 0700 : 0600;
    if (groupRead) mode |= runnable ? 0050 : 0040;
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("Cannot set the mode of " + path + ": " + std::strerror(errno));
}

void WritePrivateFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    auto fail = [&](const std::string& what) {
        // Saved first, because unlink may overwrite errno.
        const int code = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("Cannot " + what + " " + path + ": " + std::strerror(code));
    };
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("write");
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from what was done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name does not point to unwritten text
    // after a crash.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        fail("write");
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("replace");
}

// The home must end with a slash, as names are appended directly.
std::vector<std::string> OpenToOthers(const std::string& home) {
    std::vector<std::string> paths = {home, home + "vesk.conf", home + "gossip.log",
                                      home + kDataDir, home + "Logs"};
    const std::string database = home + kDataDir + kDatabaseFileName;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) paths.push_back(database + suffix);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home + "Logs", ec))
        paths.push_back(entry.path().string());

    std::vector<std::string> open;
    for (const auto& path : paths) {
        struct stat st {};
        // Paths that do not exist are skipped; 0644 is listed, 0640 is not.
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0007) == 0) continue;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        open.push_back(path + " (mode " + mode + ")");
    }
    return open;
}

}  // namespace vesk
