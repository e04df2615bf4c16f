/*
 * Turns passwords into storable text and back in two formats, and supplies the random bytes,
 * Base64 and hex text this needs. New text is sealed with AES-256-GCM and starts with a version
 * mark; text without the mark is taken as the classic format, CAST-128 in CFB-8 mode under a key
 * hashed from the pass phrase. Reading branches on that mark, and a versioned text is tried under
 * the current phrase first, then under a pending one if set. The classic paths share the key
 * schedule and start register kept in the object, so InitKey has to run before either is used. The
 * versioned paths derive their key on each call and keep nothing in the object.
 */
#include "storage/f_IMCryptography.hpp"

#include <nettle/cfb.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vesk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padding counts as zero bits here, so a decoder can assemble a whole group first and decide
// afterwards how many bytes of it are real.
int SixBits(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // "=" and anything outside the alphabet
}

// "$" is outside the Base64 alphabet, so no text made by Base64Encode can begin with this mark and
// be mistaken for the versioned format.
constexpr std::string_view kVersionMark = "$2$";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = GCM_DIGEST_SIZE;

// The versioned format's key: HMAC-SHA-256 of a fixed label under the pass phrase, so it never
// equals anything derived for the classic format.
void VersionedKey(const std::string& phrase, std::uint8_t (&key)[SHA256_DIGEST_SIZE]) {
    hmac_sha256_ctx hmac;
    hmac_sha256_set_key(&hmac, phrase.size(), reinterpret_cast<const std::uint8_t*>(phrase.data()));
    static constexpr std::string_view label = "Vesk stored password key 2";
    hmac_sha256_update(&hmac, label.size(), reinterpret_cast<const std::uint8_t*>(label.data()));
    hmac_sha256_digest(&hmac, sizeof key, key);
    explicit_bzero(&hmac, sizeof hmac);
}

// Strict Base64 for the versioned format: whole groups, the alphabet only.
std::optional<std::string> StrictBase64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Padding is accepted as the last character, or as the last but one when another "="
        // follows: "TQ==" passes, while "TQ=A" and "T===" are refused.
        const bool pad =
            c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!pad && std::string_view(kAlphabet).find(c) == std::string_view::npos)
            return std::nullopt;
    }
    return LenientBase64Decode(text);
}

std::string SealVersioned(const std::string& phrase, std::string_view plain) {
    std::uint8_t key[SHA256_DIGEST_SIZE];
    VersionedKey(phrase, key);
    // Layout before Base64: 12 bytes of nonce, the ciphertext at the plain text's length, 16 bytes
    // of tag. A 5-byte password gives 33 bytes, hence 44 characters after the mark.
    std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(sealed.data());
    // The key is the same for every text under one phrase, so each text needs a fresh nonce; GCM
    // loses its protection when a nonce repeats under a key.
    RandomBytes(bytes, kNonceSize);
    gcm_aes256_ctx gcm;
    gcm_aes256_set_key(&gcm, key);
    gcm_aes256_set_iv(&gcm, kNonceSize, bytes);
    // The mark goes in as associated data, so the tag covers it too. GCM takes such data after the
    // nonce and before any text, and OpenVersioned must feed the same bytes or no tag will match.
    gcm_aes256_update(&gcm, kVersionMark.size(),
                      reinterpret_cast<const std::uint8_t*>(kVersionMark.data()));
    gcm_aes256_encrypt(&gcm, plain.size(), bytes + kNonceSize,
                       reinterpret_cast<const std::uint8_t*>(plain.data()));
    gcm_aes256_digest(&gcm, kTagSize, bytes + kNonceSize + plain.size());
    explicit_bzero(&gcm, sizeof gcm);
    explicit_bzero(key, sizeof key);
    return std::string(kVersionMark) + Base64Encode(sealed);
}

// The caller must have checked the mark, since the text is cut behind it without a look. Empty
// means bad Base64, too few bytes or a tag that does not match, which is also how a wrong phrase
// shows.
std::optional<std::string> OpenVersioned(const std::string& phrase, std::string_view stored) {
    std::optional<std::string> sealed = StrictBase64Decode(stored.substr(kVersionMark.size()));
    // Without this check the unsigned subtraction for length would wrap on short input. Exactly 28
    // bytes is allowed and stands for an empty plain text.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed->data());
    const std::size_t length = sealed->size() - kNonceSize - kTagSize;
    std::uint8_t key[SHA256_DIGEST_SIZE];
    VersionedKey(phrase, key);
    gcm_aes256_ctx gcm;
    gcm_aes256_set_key(&gcm, key);
    gcm_aes256_set_iv(&gcm, kNonceSize, bytes);
    gcm_aes256_update(&gcm, kVersionMark.size(),
                      reinterpret_cast<const std::uint8_t*>(kVersionMark.data()));
    std::string plain(length, '\0');
    gcm_aes256_decrypt(&gcm, length, reinterpret_cast<std::uint8_t*>(plain.data()),
                       bytes + kNonceSize);
    std::uint8_t tag[kTagSize];
    gcm_aes256_digest(&gcm, kTagSize, tag);
    // The tag can be computed only after decrypting, so plain holds unverified bytes until this
    // comparison, which takes the same time wherever the tags differ.
    const bool good = memeql_sec(tag, bytes + kNonceSize + length, kTagSize) != 0;
    explicit_bzero(&gcm, sizeof gcm);
    explicit_bzero(key, sizeof key);
    if (!good) {
        explicit_bzero(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

// CFB-8 calls the block cipher through nettle's generic signature.
void Cast128Block(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    cast128_encrypt(static_cast<const cast128_ctx*>(ctx), length, dst, src);
}

void WipeString(std::string& s) {
    // clear() only resets the length and would leave the characters in memory, so they are
    // overwritten first.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes left over still make a full group. "Ma" gives v = 0x4D6100, so the indexes
    // 19, 22 and 4, written "TWE=".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string LenientBase64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Steps by whole groups; one to three characters left at the end are dropped.
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        unsigned v = SixBits(text[i]) << 18 | SixBits(text[i + 1]) << 12 |
                     SixBits(text[i + 2]) << 6 | SixBits(text[i + 3]);
        // The padding tells how many bytes are real: "TQ==" gives v = 0x4D0000 and count 1, so
        // only 0x4D is kept.
        int count = text[i + 3] != '=' ? 3 : text[i + 2] == '=' ? 1 : 2;
        out += static_cast<char>(v >> 16);
        if (count > 1) out += static_cast<char>((v >> 8) & 0xff);
        if (count > 2) out += static_cast<char>(v & 0xff);
    }
    return out;
}

TCryptoGraphy::TCryptoGraphy(std::string passPhrase) : PassPhrase(std::move(passPhrase)) {}

TCryptoGraphy::TCryptoGraphy(std::string passPhrase, std::string pending)
    : PassPhrase(std::move(passPhrase)), PendingPassPhrase(std::move(pending)) {}

TCryptoGraphy::~TCryptoGraphy() {
    Wipe();
    WipeString(PassPhrase);
    WipeString(PendingPassPhrase);
}

bool TCryptoGraphy::IsVersioned(std::string_view stored) {
    return stored.starts_with(kVersionMark);
}

// Clears what InitKey derived but leaves the phrases, so the next classic call can build the key
// again.
void TCryptoGraphy::Wipe() {
    explicit_bzero(&Context, sizeof Context);
    explicit_bzero(Vector.data(), Vector.size());
    HasKey = false;
}

void TCryptoGraphy::InitKey() {
    if (HasKey) Wipe();
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, PassPhrase.size(), reinterpret_cast<const std::uint8_t*>(PassPhrase.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&hash, sizeof digest, digest);
    cast128_set_key(&Context, digest);  // the first CAST128_KEY_SIZE (16) bytes
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&hash, sizeof hash);
    const std::uint8_t zero[CAST128_BLOCK_SIZE] = {};
    // The start register is the encrypted zero block. It depends on the phrase alone, so classic
    // text carries no nonce and decryption can recompute it.
    cast128_encrypt(&Context, CAST128_BLOCK_SIZE, Vector.data(), zero);
    HasKey = true;
}

std::string TCryptoGraphy::Encrypt(std::string_view plain) {
    if (plain.empty()) return {};
    // A half-done change moves every password to the new phrase, so new texts go there too.
    return SealVersioned(PendingPassPhrase.empty() ? PassPhrase : PendingPassPhrase, plain);
}

// Classic text has no tag, so that branch always returns something, garbage under a wrong phrase
// included. Only versioned text can come back empty, and that is what makes trying a second phrase
// possible.
std::optional<std::string> TCryptoGraphy::TryDecrypt(std::string_view stored) {
    if (!IsVersioned(stored)) return DecryptClassic(stored);
    if (auto plain = OpenVersioned(PassPhrase, stored)) return plain;
    if (!PendingPassPhrase.empty()) return OpenVersioned(PendingPassPhrase, stored);
    return std::nullopt;
}

std::optional<std::string> TCryptoGraphy::OpenPassword(std::string_view stored) {
    std::optional<std::string> plain = TryDecrypt(stored);
    // Implausible characters are the only sign of a wrong phrase in classic text; versioned text
    // has already proved itself by its tag.
    if (plain && !IsVersioned(stored) && !PlausiblePassword(*plain)) {
        explicit_bzero(plain->data(), plain->size());
        return std::nullopt;
    }
    return plain;
}

std::string TCryptoGraphy::Decrypt(std::string_view stored) {
    if (auto plain = TryDecrypt(stored)) return std::move(*plain);
    throw ECipherError(
        "A stored password cannot be decrypted with the pass phrase of vesk.conf (or "
        "VESK_CIPHER_PASSPHRASE); was the file replaced?");
}

std::string TCryptoGraphy::EncryptClassic(std::string_view plain) {
    InitKey();
    if (plain.empty()) return {};
    std::vector<std::uint8_t> out(plain.size());
    std::uint8_t reg[CAST128_BLOCK_SIZE];
    // cfb8_encrypt advances the register as it goes, so it works on a copy and Vector keeps the
    // start value.
    std::copy(Vector.begin(), Vector.end(), reg);
    cfb8_encrypt(&Context, Cast128Block, CAST128_BLOCK_SIZE, reg, plain.size(), out.data(),
                 reinterpret_cast<const std::uint8_t*>(plain.data()));
    explicit_bzero(reg, sizeof reg);
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string TCryptoGraphy::DecryptClassic(std::string_view stored) {
    InitKey();
    std::string data = LenientBase64Decode(stored);
    if (!data.empty()) {
        std::uint8_t reg[CAST128_BLOCK_SIZE];
        std::copy(Vector.begin(), Vector.end(), reg);
        auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
        // Decrypts in place. CFB runs the block cipher forwards in both directions, which is why
        // Cast128Block serves here as well.
        cfb8_decrypt(&Context, Cast128Block, CAST128_BLOCK_SIZE, reg, data.size(), bytes, bytes);
        explicit_bzero(reg, sizeof reg);
    }
    Wipe();
    return data;
}

// Refuses control characters and bytes that do not form UTF-8 style sequences; an empty text
// passes.
bool PlausiblePassword(std::string_view plain) {
    for (std::size_t i = 0; i < plain.size();) {
        const auto c = static_cast<unsigned char>(plain[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3. Stray continuation bytes and
        // 0xC0 or 0xC1 give 0, and bytes above 0xF4 fall into the 3 case, so the next line tests
        // for them separately.
        const std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (length == 0 || c > 0xf4 || i + length > plain.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(plain[i + k]) & 0xc0) != 0x80) return false;
        i += length;
    }
    return true;
}

void RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it has; any other error throws.
        ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error(std::string("No random bytes: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
}

std::string HexText(const void* bytes, std::size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xAF becomes "af", or "AF" with upper.
        text[2 * i] = digits[b[i] >> 4];
        text[2 * i + 1] = digits[b[i] & 15];
    }
    return text;
}

std::string RandomPassPhrase() {
    // 32 random bytes become 64 hex digits, so the phrase is plain ASCII.
    unsigned char bytes[32];
    RandomBytes(bytes, sizeof bytes);
    std::string phrase = HexText(bytes, sizeof bytes);
    explicit_bzero(bytes, sizeof bytes);
    return phrase;
}

}  // namespace vesk
