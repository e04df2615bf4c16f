#pragma once

#include <string>

#include "storage/ProgramFiles.hpp"

namespace vesk {

// The entry point of the login encryption component (C linkage): user, password, challenge,
// two zero-filled 80-byte output buffers, mode (always 1).
using TYMSG12Encrypt = void (*)(const char* user, const char* password, const char* challenge,
                                char* first, char* second, int mode);
inline constexpr const char* YMSG12EncryptName = "YMSG12_ScriptedMind_Encrypt";
inline constexpr const char* YMSG12EncryptFile = kLoginComponentFile;
inline constexpr int YMSG12OutputSize = 80;

// A shared library loaded for as long as the object lives (dlopen / dlclose).
class TLoadDll {
  public:
    enum class TSource {
        File,         // the file itself: replacing it in place breaks the loaded code
        PrivateCopy,  // a copy in memory taken at load: the file can be replaced at any time
    };
    // Loads the library at path; a failure leaves the object empty (see Error).
    explicit TLoadDll(const std::string& path, TSource source = TSource::File);
    ~TLoadDll();
    TLoadDll(const TLoadDll&) = delete;
    TLoadDll& operator=(const TLoadDll&) = delete;

    bool Loaded() const { return Handle != nullptr; }
    // The address of an exported symbol; null when not loaded or not exported.
    void* GetProc(const char* name) const;
    // The loader's message for the last failure; empty when none.
    const std::string& Error() const { return LastError; }

  private:
    void* Handle = nullptr;
    int CopyFd = -1;  // the private copy; open while loaded, so no later copy takes its name
    mutable std::string LastError;
};

}  // namespace vesk
