/*
 * Loads a shared library with dlopen, either straight from its file or from a sealed memfd copy
 * reached through /proc/self/fd. The constructor does the whole load and keeps the outcome in
 * Handle, so a failed load leaves the object empty with the reason in LastError. GetProc works on
 * that handle, and the destructor releases the library before the descriptor.
 */
#include "core/f_LoadDLL.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk {
namespace {

// A sealed in-memory copy of the file at path; -1 with error set on failure.
int CopyToMemory(const std::string& path, std::string& error) {
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    int copy = -1;
    if (::fstat(from, &st) == 0)
        copy = ::memfd_create("vesk-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    off_t offset = 0;
    while (copy >= 0 && offset < st.st_size) {
        // sendfile moves offset on by what it copied, so a short transfer continues with the rest
        // on the next pass.
        const ssize_t n = ::sendfile(copy, from, &offset, static_cast<size_t>(st.st_size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(copy);
            copy = -1;
        }
    }
    if (copy < 0)
        error = "cannot copy " + path + ": " + std::strerror(errno ? errno : EIO);
    else
        ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    ::close(from);
    return copy;
}

// The loader names the copy /proc/self/fd/N; the operator knows the file.
std::string WithPath(std::string text, const std::string& alias, const std::string& path) {
    // The search goes on behind the inserted path, so a path that itself contains the alias cannot
    // loop forever.
    for (auto at = text.find(alias); at != std::string::npos; at = text.find(alias, at))
        text.replace(at, alias.size(), path), at += path.size();
    return text;
}

}  // namespace

TLoadDll::TLoadDll(const std::string& path, TSource source) {
    std::string target = path;
    if (source == TSource::PrivateCopy) {
        CopyFd = CopyToMemory(path, LastError);
        if (CopyFd < 0) return;
        target = "/proc/self/fd/" + std::to_string(CopyFd);
    }
    // RTLD_NOW resolves the functions here, so an unresolved one fails the load rather than a
    // later call.
    Handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
        const char* e = dlerror();
        LastError = e ? WithPath(e, target, path) : "cannot load " + path;
    }
}

TLoadDll::~TLoadDll() {
    if (Handle) dlclose(Handle);
    if (CopyFd >= 0) ::close(CopyFd);
}

void* TLoadDll::GetProc(const char* name) const {
    if (!Handle) return nullptr;
    // Clears an older message, so that the one read below comes from this dlsym.
    dlerror();
    void* p = dlsym(Handle, name);
    if (!p) {
        const char* e = dlerror();
        LastError = e ? e : std::string("no symbol ") + name;
    }
    return p;
}

}  // namespace vesk
