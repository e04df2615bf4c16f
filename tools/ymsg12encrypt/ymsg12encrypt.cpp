// The YMSG login encryption component: answers the server's challenge with two strings.
// Two challenge forms: a plain one (MD5 over user, challenge and a password hash) and an
// expression one (operators over a letter table, decoded to a key checked by MD5 and answered
// with HMAC-SHA1).

#include <crypt.h>
#include <nettle/base64.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Upper bound on what Store writes to a caller's buffer, terminating zero included. Both answer
// forms stay below it: 24 characters for the plain one, 50 for the expression one.
constexpr int OutputSize = 80;
constexpr std::string_view CryptSalt = "$1$_2S43d5f$";
// A character's index here is its value. The 32 letters supply the upper five bits of an operand
// and the eight Operators the lower three, so reordering either string changes every decoded byte.
constexpr std::string_view Letters = "qzec2tb3um1olpar8whx4dfgijknsvy5";
constexpr std::string_view Operators = "+|&%/*^-";
constexpr std::string_view Alphabet1 = "FBZDWAGHrJTLMNOPpRSKUVEXYChImkwQ";
constexpr std::string_view Alphabet2 = "F0E1D2C3B4A59687abcdefghijklmnop";

using Md5 = std::array<std::uint8_t, MD5_DIGEST_SIZE>;
using Sha1 = std::array<std::uint8_t, SHA1_DIGEST_SIZE>;

// Hashes a followed by b as one message; the default empty b adds nothing.
Md5 Md5Of(std::string_view a, std::string_view b = {}) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, a.size(), reinterpret_cast<const std::uint8_t*>(a.data()));
    md5_update(&ctx, b.size(), reinterpret_cast<const std::uint8_t*>(b.data()));
    Md5 out;
    md5_digest(&ctx, out.size(), out.data());
    return out;
}

// Base64 with ".", "_", "-" in place of "+", "/", "=".
std::string Y64(const std::uint8_t* data, std::size_t size) {
    // An MD5 digest of 16 bytes becomes 24 characters, the last two being padding and so ending up
    // as "--".
    std::string out(BASE64_ENCODE_RAW_LENGTH(size), '\0');
    base64_encode_raw(reinterpret_cast<char*>(out.data()), size, data);
    for (char& c : out) {
        if (c == '+')
            c = '.';
        else if (c == '/')
            c = '_';
        else if (c == '=')
            c = '-';
    }
    return out;
}

std::string Y64(const Md5& h) {
    return Y64(h.data(), h.size());
}

// The two password hashes: plain MD5 and MD5 of the MD5-crypt string.
struct PasswordHashes {
    std::string P, C;
};

bool HashPassword(const char* password, PasswordHashes& out) {
    out.P = Y64(Md5Of(password));
    // crypt_rn: reentrant (robots log in from several threads) and NULL on failure.
    crypt_data data{};
    const char* crypted = crypt_rn(password, std::string(CryptSalt).c_str(), &data, sizeof data);
    if (!crypted) return false;
    // The returned string lies inside data, so it has to be hashed before this function returns.
    out.C = Y64(Md5Of(crypted));
    return true;
}

void Store(char* out, const std::string& text) {
    // Longer text is cut to leave room for the terminator.
    const std::size_t n = text.size() < OutputSize - 1 ? text.size() : OutputSize - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool IsExpression(std::string_view challenge) {
    // '-' is an operator too but does not count here, since Y64 text also contains it; a challenge
    // whose only operator is '-' takes the plain path.
    return challenge.find_first_of("(+|&%/*^") != std::string_view::npos;
}

void AnswerPlain(std::string_view user, const PasswordHashes& h, std::string_view ch, char* first,
                 char* second) {
    // Indexes up to 15 are read below. A shorter challenge leaves both answers empty, as the entry
    // point set them.
    if (ch.size() < 16) return;
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]); };
    // Picks one of five layouts. With 'A' (65) at index 15, 65 % 8 = 1 gives sv 1, so the
    // character at index 9, modulo 16, locates the check character.
    const int sv = (u(15) % 8) % 5;
    constexpr int positions[5] = {7, 9, 15, 1, 3};
    const char check = ch[u(positions[sv]) % 16];
    // Builds the check character plus password hash, user and challenge in the order sv selects;
    // it runs once per password hash.
    const auto text = [&](const std::string& x) {
        std::string t(1, check);
        switch (sv) {
            case 0:
                t.append(x).append(user).append(ch);
                break;
            case 1:
                t.append(user).append(ch).append(x);
                break;
            case 2:
                t.append(ch).append(x).append(user);
                break;
            case 3:
                t.append(user).append(x).append(ch);
                break;
            default:
                t.append(x).append(ch).append(user);
                break;
        }
        return t;
    };
    Store(first, Y64(Md5Of(text(h.P))));
    Store(second, Y64(Md5Of(text(h.C))));
}

// The operator list of an expression challenge; false when it holds an unknown letter.
bool Operands(std::string_view ch, std::vector<std::uint8_t>& m) {
    unsigned w = 0;
    for (char c : ch) {
        if (c == '(' || c == ')') continue;
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum) {
            const auto i = Letters.find(c);
            if (i == std::string_view::npos) return false;
            // The value stays in force for every operator up to the next letter: "e|" gives 2 << 3
            // | 1 = 17, and a following '+' gives 16.
            w = static_cast<unsigned>(i) << 3;
            continue;
        }
        const auto o = Operators.find(c);
        // Past 64 operands further operators are dropped, yet an unknown letter later on still
        // fails the whole challenge.
        if (o != std::string_view::npos && m.size() < 64)
            m.push_back(static_cast<std::uint8_t>(w | o));
    }
    return true;
}

// HMAC-SHA1 over the 4-byte key with the given password hash as its key. The inner hash's
// bit count is written as given (the standard value is 0x220 for its 68 bytes).
Sha1 KeyedHash(const std::string& secret, const std::uint8_t* key, std::uint64_t innerBits) {
    std::uint8_t pad[64] = {};
    std::memcpy(pad, secret.data(), secret.size() < 64 ? secret.size() : 64);

    sha1_ctx ctx;
    sha1_init(&ctx);
    std::uint8_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = pad[i] ^ 0x36;
    sha1_update(&ctx, 64, block);  // one whole block: compressed at once
    // The second inner block is padded by hand, because sha1_digest would write the true length
    // instead of innerBits: 4 key bytes, 0x80, zeros, then the count as 8 big-endian bytes.
    std::memset(block, 0, sizeof block);
    std::memcpy(block, key, 4);
    block[4] = 0x80;
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<std::uint8_t>(innerBits >> (56 - 8 * i));
    std::uint32_t state[5];
    std::memcpy(state, ctx.state, sizeof state);
    nettle_sha1_compress(state, block);
    std::uint8_t inner[SHA1_DIGEST_SIZE];
    // The state holds native integers, so the digest bytes are taken out most significant first.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            inner[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));

    sha1_init(&ctx);
    for (int i = 0; i < 64; ++i) block[i] = pad[i] ^ 0x5C;
    sha1_update(&ctx, 64, block);
    sha1_update(&ctx, sizeof inner, inner);
    Sha1 out;
    sha1_digest(&ctx, out.size(), out.data());
    return out;
}

// Turns each 16 bits into five characters, taking 5, 5, 5 and 1 bits. For example 0x1234 splits
// into 2, 8, 26 and 0 and gives "Z=Bk,".
std::string Spell(const Sha1& h) {
    std::string out;
    for (int i = 0; i < 10; ++i) {
        const unsigned v = (static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1];
        out += Alphabet1[(v >> 11) & 31];
        out += '=';
        out += Alphabet2[(v >> 6) & 31];
        out += Alphabet2[(v >> 1) & 31];
        out += ",;"[v & 1];
    }
    return out;
}

void AnswerExpression(const PasswordHashes& h, std::string_view ch, char* first, char* second) {
    std::vector<std::uint8_t> m;
    if (!Operands(ch, m) || m.size() < 2) return;
    // Runs from the end so that m[i] is still the undecoded value when it masks m[i + 1]; going
    // forwards would feed in changed bytes. For example {1, 3} becomes {1, 0xCE}.
    for (std::size_t i = m.size() - 1; i-- > 0;)
        m[i + 1] = static_cast<std::uint8_t>(((m[i] * 0xCD) & 0xFF) ^ m[i + 1]);

    // Receives the 4-byte key followed by the 16-byte MD5 that confirms it. Reading starts at j =
    // 1 because m[0] only serves to unmask its successor.
    std::uint8_t bytes[20];
    std::size_t got = 0, j = 1;
    while (got < sizeof bytes) {
        if (j >= m.size()) return;
        const unsigned b = m[j++];
        unsigned v;
        // Values are packed in one, two or three bytes as in UTF-8, and each yields two output
        // bytes, high one first: 0xC3 0xA9 becomes 0x00 0xE9. Running out of operands midway
        // returns with both answers empty.
        if (b <= 0x7F) {
            v = b;
        } else if (b < 0xE0) {
            if (j >= m.size()) return;
            v = ((b & 0x1F) << 6) + (m[j++] & 0x3F);
        } else {
            if (j + 1 >= m.size()) return;
            v = (((m[j] & 0x3F) + ((b & 0x0F) << 6)) << 6) + (m[j + 1] & 0x3F);
            j += 2;
        }
        bytes[got++] = static_cast<std::uint8_t>(v >> 8);
        bytes[got++] = static_cast<std::uint8_t>(v & 0xFF);
    }

    // Only depth 0 keeps the key as it is; deeper keys would need a transform we do not have.
    int table = -1;
    for (int t = 0; t < 5 && table < 0; ++t) {
        // The MD5 covers the key, two zero bytes and the table number, so trying 0 to 4 finds the
        // table the challenge was made with.
        const std::uint8_t tail[3] = {0, 0, static_cast<std::uint8_t>(t)};
        const Md5 d = Md5Of(std::string_view(reinterpret_cast<const char*>(bytes), 4),
                            std::string_view(reinterpret_cast<const char*>(tail), 3));
        if (std::memcmp(d.data(), bytes + 4, 16) == 0) table = t;
    }
    if (table < 0) return;
    // Tables 3 and 4 differ from the others only in this bit count, one lower in the inner hash's
    // padding.
    const std::uint64_t bits = table >= 3 ? 0x21F : 0x220;
    Store(first, Spell(KeyedHash(h.P, bytes, bits)));
    Store(second, Spell(KeyedHash(h.C, bytes, bits)));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void YMSG12_ScriptedMind_Encrypt(
    const char* user, const char* password, const char* challenge, char* first, char* second,
    int /*mode*/) {
    if (!user || !password || !challenge || !first || !second) return;
    // Cleared before anything can fail, so a caller recognises failure by empty strings, there
    // being no return value.
    first[0] = second[0] = '\0';
    PasswordHashes h;
    if (!HashPassword(password, h)) return;
    if (IsExpression(challenge))
        AnswerExpression(h, challenge, first, second);
    else
        AnswerPlain(user, h, challenge, first, second);
}
