#include "storage/f_SharedMemory.hpp"

#include "storage/FileModes.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/StringList.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vesk {
namespace {

std::string PosixName(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name : "/" + name;
}

[[noreturn]] void CreateError(const std::string& name, int code) {
    char text[256];
    std::snprintf(text, sizeof text, "Error creating shared memory %s (%d)", name.c_str(), code);
    throw std::runtime_error(text);
}

// An advisory lock on the block for one copy; flock also excludes two opens in one process.
class TBlockLock {
  public:
    TBlockLock(int fd, int mode) : Fd(fd) {
        while (flock(Fd, mode) != 0 && errno == EINTR) {
        }
    }
    ~TBlockLock() { flock(Fd, LOCK_UN); }
    TBlockLock(const TBlockLock&) = delete;
    TBlockLock& operator=(const TBlockLock&) = delete;

  private:
    int Fd;
};

// Short reads (a block cut short) leave zeros; errors end the copy quietly: the status is
// written again 200 ms later.
std::string ReadAt(int fd, std::size_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

void WriteAt(int fd, std::size_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

namespace {

// kStatusBlockName and the hash of the home's real path.
std::string HomeBlockStem(const std::string& home) {
    std::string path = home;
    char real[PATH_MAX];
    if (::realpath(home.c_str(), real)) path = real;
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 16777619u;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08X", static_cast<unsigned>(hash));
    return kStatusBlockName + std::string(suffix);
}

std::string NewBlockName(const std::string& home) {
    unsigned char bytes[8];
    RandomBytes(bytes, sizeof bytes);
    return HomeBlockStem(home) + "-" + HexText(bytes, sizeof bytes, true);
}

std::string BlockRecord(const std::string& home) {
    return WithSlash(home) + kDataDir + "status.block";
}

// The recorded name, if the record holds one that this home could have made.
std::optional<std::string> RecordedName(const std::string& home) {
    const int fd = ::open(BlockRecord(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string name(text, static_cast<std::size_t>(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.rfind(kStatusBlockName, 0) != 0 || name.find_first_of("/ ") != std::string::npos)
        return std::nullopt;
    return name;
}

}  // namespace

std::string StatusBlockName(const std::string& home) {
    if (auto name = RecordedName(home)) return *name;
    // First use: made with O_EXCL, so two starting together agree on the first one written.
    const std::string name = NewBlockName(home);
    const int fd = ::open(BlockRecord(home).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        const std::string line = name + "\n";
        const bool written =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (written) return name;
    }
    if (auto recorded = RecordedName(home)) return *recorded;
    // Not this user's home to record in: a block of this user's own, which nobody writes.
    return HomeBlockStem(home) + "-U" + std::to_string(::geteuid());
}

std::string RenewStatusBlockName(const std::string& home) {
    const std::string name = NewBlockName(home);
    WritePrivateFile(BlockRecord(home), name + "\n");
    return name;
}

std::string StatusLockFile(const std::string& home) {
    return WithSlash(home) + kDataDir + "status.lock";
}

THandledObject::~THandledObject() {
    if (Handle >= 0) close(Handle);
}

namespace {

constexpr mode_t kBlockMode = 0600;

// Opens the existing block only when it is ours alone; -1 with errno set otherwise (EEXIST
// when it must be replaced, EACCES when it belongs to someone else).
int OpenOwn(const std::string& posix) {
    const int fd = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return -1;
    struct stat st {};
    int problem = 0;
    if (fstat(fd, &st) != 0)
        problem = errno;
    else if (st.st_uid != geteuid())
        problem = EACCES;
    else if ((st.st_mode & 07777) != kBlockMode || !S_ISREG(st.st_mode))
        problem = EEXIST;
    if (problem == 0) return fd;
    close(fd);
    errno = problem;
    return -1;
}

}  // namespace

TSharedMemory::TSharedMemory(std::string name, std::size_t size)
    : Name(std::move(name)), Size(size) {
    const std::string posix = PosixName(Name);
    // Made with O_EXCL, so the mode given is the mode it has (the umask can only take away).
    for (int attempt = 0; Handle < 0 && attempt < 3; ++attempt) {
        Handle = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kBlockMode);
        if (Handle >= 0) {
            if (fchmod(Handle, kBlockMode) != 0) CreateError(Name, errno);
            break;
        }
        if (errno != EEXIST) CreateError(Name, errno);
        Handle = OpenOwn(posix);
        if (Handle >= 0) break;
        if (errno == EACCES) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "Error creating shared memory %s (%d): it belongs to another user",
                          Name.c_str(), EACCES);
            throw EBlockTaken(text);
        }
        // Open to others (or vanished meanwhile): replaced by a block of our own.
        if (errno == EEXIST && shm_unlink(posix.c_str()) != 0 && errno != ENOENT)
            CreateError(Name, errno);
    }
    if (Handle < 0) CreateError(Name, EEXIST);
    Clear();
}

void TSharedMemory::Clear() {
    TBlockLock lock(Handle, LOCK_EX);
    // The full size first, so a reader that still maps the block sees all of it.
    if (ftruncate(Handle, static_cast<off_t>(Size)) != 0) return;
    const std::string zeros(Size, '\0');
    WriteAt(Handle, 0, zeros);
}

std::string TSharedMemory::Read(std::size_t offset, std::size_t length) const {
    TBlockLock lock(Handle, LOCK_SH);
    return ReadAt(Handle, offset, offset >= Size ? 0 : std::min(length, Size - offset));
}

void TSharedMemory::Write(std::size_t offset, std::string_view bytes) {
    if (offset > Size || bytes.size() > Size - offset)
        throw std::out_of_range("Shared memory write beyond the block");
    TBlockLock lock(Handle, LOCK_EX);
    WriteAt(Handle, offset, bytes);
}

void TSharedMemory::Unlink(const std::string& name) {
    shm_unlink(PosixName(name).c_str());
}

TSharedMemStringList::TSharedMemStringList(std::string name, std::size_t size)
    : TSharedMemory(std::move(name), size) {}

void TSharedMemStringList::WriteLines(std::size_t offset) {
    if (offset >= Size) throw std::out_of_range("Shared memory offset beyond the block");
    const std::size_t room = Size - offset - 1;  // the zero byte needs one
    std::string text;
    for (const auto& line : Lines) {
        if (text.size() + line.size() + 2 > room) break;
        text += line;
        text += "\r\n";
    }
    text += '\0';
    Write(offset, text);
    Lines.clear();
}

void TSharedMemStringList::ReadLines(std::size_t offset) {
    Lines.clear();
    if (offset >= Size) return;
    std::string block = Read(offset, Size - offset);
    block.resize(strnlen(block.data(), block.size()));
    SetListText(Lines, block);
}

}  // namespace vesk
