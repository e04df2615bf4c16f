/*
 * Builds two kinds of login challenge from the caller's random generator, so the same generator
 * state gives the same text. One is a short random string; the other carries a 4-byte key and an
 * MD5 digest, widened to a variable-length form, chained byte to byte and spelled as letter and
 * operator pairs.
 */
#include "LabChallenge.hpp"

#include <nettle/md5.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::lab {

namespace {

constexpr std::string_view Y64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
constexpr std::string_view Letters = "qzec2tb3um1olpar8whx4dfgijknsvy5";
constexpr std::string_view Operators = "+|&%/*^-";

std::uint8_t RandomByte(std::mt19937_64& rng) {
    return static_cast<std::uint8_t>(rng() & 0xFF);
}

}  // namespace

std::string PlainChallenge(std::mt19937_64& rng) {
    std::string s;
    for (int i = 0; i < 22; ++i) s += Y64Alphabet[rng() % Y64Alphabet.size()];
    return s + "--";
}

std::string ExpressionChallenge(std::mt19937_64& rng) {
    // 4 key bytes, then MD5(key, depth 0 as two bytes, table).
    std::uint8_t data[20];
    for (int i = 0; i < 4; ++i) data[i] = RandomByte(rng);
    // The last byte, 0 to 4, enters the digest but is not stored in data, so the challenge
    // reflects it only through the digest.
    const std::uint8_t tail[3] = {0, 0, static_cast<std::uint8_t>(rng() % 5)};
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, 4, data);
    md5_update(&ctx, 3, tail);
    md5_digest(&ctx, 16, data + 4);

    // Ten 16-bit values in the variable-length byte form the component reads, after one
    // leading byte it skips.
    std::vector<std::uint8_t> plain{RandomByte(rng)};
    for (int i = 0; i < 20; i += 2) {
        // The bytes 0x12 and 0x34 give v = 0x1234, which takes the three-byte branch and becomes
        // E1 88 B4.
        const unsigned v = (static_cast<unsigned>(data[i]) << 8) | data[i + 1];
        if (v <= 0x7F) {
            plain.push_back(static_cast<std::uint8_t>(v));
        } else if (v < 0x800) {
            plain.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 6)));
            plain.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
        } else {
            plain.push_back(static_cast<std::uint8_t>(0xE0 | (v >> 12)));
            plain.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F)));
            plain.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
        }
    }
    while (plain.size() % 4 != 0) plain.push_back(RandomByte(rng));

    // Undo the chaining the component applies (m[i+1] ^= m[i] * 0xCD, from the end down).
    std::vector<std::uint8_t> m(plain.size());
    m[0] = plain[0];
    // Must run upwards, since each byte is combined with the chained one before it, not with the
    // plain one.
    for (std::size_t i = 1; i < plain.size(); ++i)
        m[i] = static_cast<std::uint8_t>(plain[i] ^ ((m[i - 1] * 0xCD) & 0xFF));

    std::string s;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i % 4 == 0) s += '(';
        // The upper five bits pick one of 32 letters and the lower three one of 8 operators: 0xE1
        // gives indexes 28 and 1. The padding above makes the last group of four complete, so its
        // bracket closes.
        s += Letters[m[i] >> 3];
        s += Operators[m[i] & 7];
        if (i % 4 == 3) s += ')';
    }
    return s;
}

}  // namespace vesk::lab
