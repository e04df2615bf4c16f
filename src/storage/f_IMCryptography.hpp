#pragma once

#include <nettle/cast128.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

class TIMQuery;

// The cipher of stored passwords: key = first 16 bytes of SHA-1(pass phrase), CAST-128,
// IV = E(0^8), CFB-8, Base64. The same password always gives the same stored text.
// One instance is used by one thread at a time.
class TCryptoGraphy {
  public:
    // The pass phrase of IMGeneralInfo, else of vesk.conf/the environment of the home.
    TCryptoGraphy();
    explicit TCryptoGraphy(std::string passPhrase);
    ~TCryptoGraphy();  // wipes the key material and the pass phrase
    TCryptoGraphy(const TCryptoGraphy&) = delete;
    TCryptoGraphy& operator=(const TCryptoGraphy&) = delete;

    // Derives the key and the initial vector; an earlier key is wiped first.
    void InitKey();
    // Plain bytes -> stored text (4 * ceil(n / 3) characters). The key stays until the next
    // InitKey or the destructor.
    std::string Encrypt(std::string_view plain);
    // Stored text -> plain bytes; the key material is wiped afterwards. Never fails: a text
    // that is not Base64 decrypts to meaningless bytes.
    std::string Decrypt(std::string_view stored);

  private:
    void Wipe();

    std::string PassPhrase;
    cast128_ctx Context{};
    std::array<std::uint8_t, 8> Vector{};
    bool HasKey = false;
};

// Base64 as the stored texts need it: whole groups of four only, "=" padding, characters
// outside the alphabet read as zero bits instead of failing.
std::string LenientBase64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

// A new pass phrase: 64 hexadecimal digits of the system's random source (256 bits).
std::string RandomPassPhrase();

// With the pass phrase of IMGeneralInfo (or of the home's vesk.conf when there is none).
std::string EncryptPassword(std::string_view clear);
std::string DecryptPassword(std::string_view stored);

// Reads an encrypted column of the current row (Accounts.Password,
// Providers.SocksProxyPassword) and returns it in the clear.
std::string ReadStoredPassword(const TIMQuery& query, std::string_view column);

}  // namespace vesk
