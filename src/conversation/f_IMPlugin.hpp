#pragma once

#include <memory>
#include <string>

#include "core/f_IMContactInfo.hpp"
#include "core/f_LoadDLL.hpp"
#include "vesk/plugin.h"

namespace vesk {

// The operator's native plug-in, <home>plugin/plugin.so, with its three C entries (see
// include/vesk/plugin.h). Owns the module handle; every call into the module is guarded.
class TIMPlugin {
  public:
    // Loads the module of home. A missing file means no plug-in; a module that cannot be loaded
    // or was built for another interface version is logged and released.
    explicit TIMPlugin(const std::string& home);
    ~TIMPlugin();
    TIMPlugin(const TIMPlugin&) = delete;
    TIMPlugin& operator=(const TIMPlugin&) = delete;

    static std::string ModulePath(const std::string& home);

    bool Loaded() const { return Module != nullptr; }
    bool HasInitial() const { return InitialEntry != nullptr; }

    // Each returns false when the entry is missing, reports a failure or throws.
    bool CallInitial(const std::string& home);
    bool CallProcess(TIMContactInfo& record);
    bool CallFinal();

  private:
    std::unique_ptr<TLoadDll> Module;
    VeskInitialFn InitialEntry = nullptr;
    VeskProcessFn ProcessEntry = nullptr;
    VeskFinalFn FinalEntry = nullptr;
};

}  // namespace vesk
