#include "storage/f_SharedMemory.hpp"

#include "storage/StringList.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

std::string StatusBlockName(const std::string& home) {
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

std::string StatusLockFile(const std::string& home) {
    std::string file = home;
    if (!file.empty() && file.back() != '/') file += '/';
    return file + "data/status.lock";
}

THandledObject::~THandledObject() {
    if (Handle >= 0) close(Handle);
}

TSharedMemory::TSharedMemory(std::string name, std::size_t size)
    : Name(std::move(name)), Size(size) {
    const std::string posix = PosixName(Name);
    bool created = true;
    Handle = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (Handle < 0 && errno == EEXIST) {
        created = false;
        Handle = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (Handle < 0) CreateError(Name, errno);
    // The umask may have taken group bits away; the status window runs as another user.
    if (created && fchmod(Handle, 0660) != 0) CreateError(Name, errno);
    struct stat st {};
    if (fstat(Handle, &st) != 0) CreateError(Name, errno);
    if (static_cast<std::size_t>(st.st_size) < Size &&
        ftruncate(Handle, static_cast<off_t>(Size)) != 0)
        CreateError(Name, errno);
    void* view = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Handle, 0);
    if (view == MAP_FAILED) CreateError(Name, errno);
    View = static_cast<std::uint8_t*>(view);
    Clear();
}

TSharedMemory::~TSharedMemory() {
    if (View) munmap(View, Size);
}

void TSharedMemory::Clear() {
    TBlockLock lock(Handle, LOCK_EX);
    std::memset(View, 0, Size);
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
    {
        TBlockLock lock(Handle, LOCK_EX);
        std::memcpy(View + offset, text.data(), text.size());
        View[offset + text.size()] = 0;
    }
    Lines.clear();
}

void TSharedMemStringList::ReadLines(std::size_t offset) {
    Lines.clear();
    if (offset >= Size) return;
    std::string block;
    {
        TBlockLock lock(Handle, LOCK_SH);
        const auto* begin = reinterpret_cast<const char*>(View + offset);
        block.assign(begin, strnlen(begin, Size - offset));
    }
    SetListText(Lines, block);
}

}  // namespace vesk
