#include "core/f_LoadDLL.hpp"

#include <dlfcn.h>

namespace vesk {

TLoadDll::TLoadDll(const std::string& path) {
    Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
        const char* e = dlerror();
        LastError = e ? e : "cannot load " + path;
    }
}

TLoadDll::~TLoadDll() {
    if (Handle) dlclose(Handle);
}

void* TLoadDll::GetProc(const char* name) const {
    if (!Handle) return nullptr;
    dlerror();
    void* p = dlsym(Handle, name);
    if (!p) {
        const char* e = dlerror();
        LastError = e ? e : std::string("no symbol ") + name;
    }
    return p;
}

}  // namespace vesk
