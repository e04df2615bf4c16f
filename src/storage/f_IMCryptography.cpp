#include "storage/f_IMCryptography.hpp"

#include <nettle/cfb.h>
#include <nettle/sha1.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <vector>

#include "storage/ProgramDir.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SixBits(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // "=" and anything outside the alphabet
}

std::string CurrentPassPhrase() {
    if (IMGeneralInfo) return IMGeneralInfo->CipherPassPhrase;
    return ReadOutsideSettings(ProgramDir()).CipherPassPhrase;
}

// CFB-8 calls the block cipher through nettle's generic signature.
void Cast128Block(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    cast128_encrypt(static_cast<const cast128_ctx*>(ctx), length, dst, src);
}

void WipeString(std::string& s) {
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
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        unsigned v = SixBits(text[i]) << 18 | SixBits(text[i + 1]) << 12 |
                     SixBits(text[i + 2]) << 6 | SixBits(text[i + 3]);
        int count = text[i + 3] != '=' ? 3 : text[i + 2] == '=' ? 1 : 2;
        out += static_cast<char>(v >> 16);
        if (count > 1) out += static_cast<char>((v >> 8) & 0xff);
        if (count > 2) out += static_cast<char>(v & 0xff);
    }
    return out;
}

TCryptoGraphy::TCryptoGraphy() : PassPhrase(CurrentPassPhrase()) {}

TCryptoGraphy::TCryptoGraphy(std::string passPhrase) : PassPhrase(std::move(passPhrase)) {}

TCryptoGraphy::~TCryptoGraphy() {
    Wipe();
    WipeString(PassPhrase);
}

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
    cast128_encrypt(&Context, CAST128_BLOCK_SIZE, Vector.data(), zero);
    HasKey = true;
}

std::string TCryptoGraphy::Encrypt(std::string_view plain) {
    InitKey();
    if (plain.empty()) return {};
    std::vector<std::uint8_t> out(plain.size());
    std::uint8_t reg[CAST128_BLOCK_SIZE];
    std::copy(Vector.begin(), Vector.end(), reg);
    cfb8_encrypt(&Context, Cast128Block, CAST128_BLOCK_SIZE, reg, plain.size(), out.data(),
                 reinterpret_cast<const std::uint8_t*>(plain.data()));
    explicit_bzero(reg, sizeof reg);
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string TCryptoGraphy::Decrypt(std::string_view stored) {
    InitKey();
    std::string data = LenientBase64Decode(stored);
    if (!data.empty()) {
        std::uint8_t reg[CAST128_BLOCK_SIZE];
        std::copy(Vector.begin(), Vector.end(), reg);
        auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
        cfb8_decrypt(&Context, Cast128Block, CAST128_BLOCK_SIZE, reg, data.size(), bytes, bytes);
        explicit_bzero(reg, sizeof reg);
    }
    Wipe();
    return data;
}

std::string RandomPassPhrase() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error(std::string("No random bytes: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string phrase;
    for (unsigned char b : bytes) {
        phrase += digits[b >> 4];
        phrase += digits[b & 15];
    }
    explicit_bzero(bytes, sizeof bytes);
    return phrase;
}

std::string EncryptPassword(std::string_view clear) {
    TCryptoGraphy cipher;
    return cipher.Encrypt(clear);
}

std::string DecryptPassword(std::string_view stored) {
    TCryptoGraphy cipher;
    return cipher.Decrypt(stored);
}

std::string ReadStoredPassword(const TIMQuery& query, std::string_view column) {
    return DecryptPassword(query.FieldAsString(column));
}

}  // namespace vesk
