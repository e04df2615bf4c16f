#pragma once

#include <nettle/cast128.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// The pass phrases a cipher works with: the one in force and, while a change is half done,
// the one it changes to (see PassPhrase.hpp).
struct TPassPhrases {
    std::string InForce;
    std::string Pending;
};

// Thrown when a stored password cannot be read with any configured pass phrase.
class ECipherError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Stored passwords come in two formats.
//  - Classic: key = first 16 bytes of SHA-1(pass phrase), CAST-128, IV = E(0^8), CFB-8, Base64.
//    The same password always gives the same text, so equal passwords show; it is only read.
//  - Versioned ("$2$" + Base64 of nonce, cipher text, tag): AES-256-GCM under a key derived
//    from the pass phrase, a random nonce per password. "$" is outside the Base64 alphabet, so
//    a classic text is never taken for one. The tag tells a wrong pass phrase.
// The empty password is stored as the empty text in both.
// One instance is used by one thread at a time.
class TCryptoGraphy {
  public:
    explicit TCryptoGraphy(std::string passPhrase);
    // New texts are made with pending; versioned texts are read with either phrase.
    TCryptoGraphy(std::string passPhrase, std::string pending);
    explicit TCryptoGraphy(const TPassPhrases& phrases)
        : TCryptoGraphy(phrases.InForce, phrases.Pending) {}
    ~TCryptoGraphy();  // wipes the key material and the pass phrase
    TCryptoGraphy(const TCryptoGraphy&) = delete;
    TCryptoGraphy& operator=(const TCryptoGraphy&) = delete;

    // Derives the key and the initial vector; an earlier key is wiped first.
    void InitKey();
    // Plain bytes -> a versioned stored text with a fresh random nonce.
    std::string Encrypt(std::string_view plain);
    // Plain bytes -> the classic stored text (4 * ceil(n / 3) characters). The key stays until
    // the next InitKey or the destructor. Kept so the format stays known and tested.
    std::string EncryptClassic(std::string_view plain);
    // Stored text (either format) -> plain bytes; the key material is wiped afterwards. A
    // classic text never fails (a text that is not Base64 decrypts to meaningless bytes); a
    // versioned one that no pass phrase opens throws ECipherError.
    std::string Decrypt(std::string_view stored);
    // As Decrypt, but empty instead of throwing.
    std::optional<std::string> TryDecrypt(std::string_view stored);
    // The password a stored text holds, or empty when this pass phrase does not open it: a
    // versioned text checks itself, a classic one must come out as something a person could
    // have typed (see PlausiblePassword).
    std::optional<std::string> OpenPassword(std::string_view stored);

    // True for a text in the versioned format.
    static bool IsVersioned(std::string_view stored);

  private:
    void Wipe();
    std::string DecryptClassic(std::string_view stored);

    std::string PassPhrase;
    std::string PendingPassPhrase;
    cast128_ctx Context{};
    std::array<std::uint8_t, 8> Vector{};
    bool HasKey = false;
};

// Base64 as the stored texts need it: whole groups of four only, "=" padding, characters
// outside the alphabet read as zero bits instead of failing.
std::string LenientBase64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

// Whether a classic text decrypted to something a person could have typed: valid UTF-8 without
// control characters. A wrong pass phrase gives random bytes, which almost never pass.
bool PlausiblePassword(std::string_view plain);

// Fills out with bytes of the system's random source; throws when there are none.
void RandomBytes(void* out, std::size_t size);

// Two hexadecimal digits per byte, high nibble first.
std::string HexText(const void* bytes, std::size_t size, bool upper = false);

// A new pass phrase: 64 hexadecimal digits of the system's random source (256 bits).
std::string RandomPassPhrase();

}  // namespace vesk
