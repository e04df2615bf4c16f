#include <gtest/gtest.h>
#include <nettle/cast128.h>
#include <nettle/sha1.h>
#include <stdlib.h>

#include <fstream>

#include "storage/TempHome.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_IMStore.hpp"

using namespace vesk;

TEST(Cryptography, KnownAnswersOfTheDefaultPassPhrase) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "W6cX"},
        {"p\xC3\xA4ssw\xC3\xB6rd", "SiOGowVvfPnemQ=="},  // "pässwörd" in UTF-8
        {"", ""},
    };
    TCryptoGraphy cipher(kDefaultCipherPassPhrase);
    for (const auto& [plain, stored] : cases) {
        EXPECT_EQ(cipher.EncryptClassic(plain), stored) << plain;
        EXPECT_EQ(cipher.Decrypt(stored), plain) << stored;
    }
}

// The key and initial vector as published: SHA-1 cut to 16 bytes, CAST-128 of a zero block.
TEST(Cryptography, InitialVectorOfTheDefaultPassPhrase) {
    const std::string phrase = kDefaultCipherPassPhrase;
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, phrase.size(), reinterpret_cast<const uint8_t*>(phrase.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&hash, sizeof digest, digest);
    cast128_ctx ctx;
    cast128_set_key(&ctx, digest);
    const uint8_t zero[8] = {};
    uint8_t iv[8];
    cast128_encrypt(&ctx, 8, iv, zero);
    const uint8_t expected[8] = {0xd4, 0x19, 0x11, 0x2e, 0x85, 0x27, 0xb4, 0xd7};
    EXPECT_EQ(std::string(iv, iv + 8), std::string(expected, expected + 8));
}

TEST(Cryptography, StoredLengthAndPadding) {
    const struct {
        std::string Plain;
        std::size_t Length;
        std::string Ending;
    } cases[] = {
        {"a", 4, "=="}, {"ab", 4, "="}, {"abc", 4, "X"}, {"abcd", 8, "=="}, {"abcdef", 8, ""},
    };
    TCryptoGraphy cipher(kDefaultCipherPassPhrase);
    for (const auto& c : cases) {
        std::string stored = cipher.EncryptClassic(c.Plain);
        EXPECT_EQ(stored.size(), c.Length) << c.Plain;
        EXPECT_TRUE(stored.ends_with(c.Ending)) << stored;
        EXPECT_EQ(stored.find('=') == std::string::npos, c.Ending.find('=') == std::string::npos);
    }
}

TEST(Cryptography, RoundTripOverEveryByteValue) {
    TCryptoGraphy cipher("another pass phrase");
    std::string all;
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(cipher.Decrypt(cipher.EncryptClassic(one)), one) << b;
        EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(one)), one) << b;
        all += one;
    }
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string part = all.substr(all.size() - n);
        std::string stored = cipher.EncryptClassic(part);
        EXPECT_EQ(cipher.EncryptClassic(part), stored);  // the same text every time
        EXPECT_EQ(cipher.Decrypt(stored), part);
        EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(part)), part);
    }
    // Another pass phrase gives other stored texts and cannot read these.
    TCryptoGraphy other(kDefaultCipherPassPhrase);
    EXPECT_NE(other.EncryptClassic(all), cipher.EncryptClassic(all));
    EXPECT_NE(other.Decrypt(cipher.EncryptClassic(all)), all);
    EXPECT_THROW(other.Decrypt(cipher.Encrypt(all)), ECipherError);
}

// New texts: a fresh nonce each time, so equal or similar passwords do not show, and a mark
// the classic format never carries.
TEST(Cryptography, VersionedTextsHideEqualAndSimilarPasswords) {
    TCryptoGraphy cipher("site secret");
    const std::string a = cipher.Encrypt("password1"), b = cipher.Encrypt("password1");
    const std::string c = cipher.Encrypt("password2");
    EXPECT_NE(a, b);
    for (const auto& text : {a, b, c}) {
        ASSERT_TRUE(text.starts_with("$2$")) << text;
        EXPECT_TRUE(TCryptoGraphy::IsVersioned(text));
        EXPECT_EQ(text.size(), 3 + (12 + 9 + 16 + 2) / 3 * 4u);
    }
    // Not even the first Base64 group after the mark is shared.
    EXPECT_NE(a.substr(0, 7), b.substr(0, 7));
    EXPECT_NE(a.substr(0, 7), c.substr(0, 7));
    EXPECT_EQ(cipher.Decrypt(a), "password1");
    EXPECT_EQ(cipher.Decrypt(c), "password2");
    EXPECT_EQ(cipher.Encrypt(""), "");
    EXPECT_FALSE(TCryptoGraphy::IsVersioned(cipher.EncryptClassic("password1")));
}

// A wrong phrase, a changed byte or a broken text is told, never read as garbage.
TEST(Cryptography, VersionedTextsThatDoNotOpen) {
    TCryptoGraphy cipher("site secret");
    const std::string good = cipher.Encrypt("robotpass1");
    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {TCryptoGraphy("other secret").Encrypt("robotpass1"), flipped,
          good.substr(0, good.size() - 4), good + "=", std::string("$2$"), std::string("$2$!!!!"),
          good.substr(0, 10) + "\r\n" + good.substr(10)}) {
        EXPECT_FALSE(cipher.TryDecrypt(bad)) << bad;
        EXPECT_THROW(cipher.Decrypt(bad), ECipherError) << bad;
    }
}

// While a change is half done, texts under either phrase open and new ones use the new phrase.
TEST(Cryptography, BothPhrasesOfAHalfDoneChange) {
    TCryptoGraphy both("old phrase", "new phrase");
    const std::string underOld = TCryptoGraphy("old phrase").Encrypt("a");
    const std::string underNew = TCryptoGraphy("new phrase").Encrypt("b");
    const std::string classic = TCryptoGraphy("old phrase").EncryptClassic("c");
    EXPECT_EQ(both.Decrypt(underOld), "a");
    EXPECT_EQ(both.Decrypt(underNew), "b");
    EXPECT_EQ(both.Decrypt(classic), "c");
    EXPECT_EQ(TCryptoGraphy("new phrase").Decrypt(both.Encrypt("d")), "d");
    EXPECT_FALSE(TCryptoGraphy("old phrase").TryDecrypt(both.Encrypt("d")));
}

TEST(Cryptography, PlausiblePasswords) {
    const std::pair<std::string, bool> cases[] = {
        {"robotpass1", true},
        {"p\xC3\xA4ssw\xC3\xB6rd", true},
        {"\xF0\x9F\x98\x80", true},
        {"", true},
        {"tab\there", false},
        {"del\x7f", false},
        {"\xC3", false},
        {"\xC0\x80", false},
        {"\xFF", false},
        {"\xE2\x82", false},
        {std::string("nul\0", 4), false},
    };
    for (const auto& [text, plausible] : cases)
        EXPECT_EQ(PlausiblePassword(text), plausible) << text;
}

TEST(Cryptography, LenientBase64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"YW", ""},           // shorter than a group
        {"YWJj", "abc"},      // whole group
        {"YWJjZA", "abc"},    // trailing part ignored
        {"YQ==YWI=", "aab"},  // padded groups in a row
        {"YWJjZA=", "abc"},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(LenientBase64Decode(text), bytes) << text;
    // Characters outside the alphabet are not an error.
    EXPECT_EQ(LenientBase64Decode("!!!!").size(), 3u);
    TCryptoGraphy cipher(kDefaultCipherPassPhrase);
    EXPECT_EQ(cipher.Decrypt("*#~!?").size(), 3u);
    EXPECT_EQ(cipher.Decrypt("W6c"), "");
    EXPECT_EQ(cipher.Decrypt("W6cX\r\n"), "abc");
}

// Pass phrases, status block names and code digests are written this way: high nibble first.
TEST(Cryptography, HexTextAndNewPassPhrases) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(HexText(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(HexText(bytes, sizeof bytes, true), "000FA5FF");
    EXPECT_EQ(HexText(bytes, 0), "");
    const std::string phrase = RandomPassPhrase();
    EXPECT_EQ(phrase.size(), 64u);
    EXPECT_EQ(phrase.find_first_not_of("0123456789abcdef"), std::string::npos) << phrase;
    EXPECT_NE(RandomPassPhrase(), phrase);
}

// The settings carry the home's pass phrases to whoever stores passwords; a store made without
// them refuses a stored password instead of guessing a phrase.
TEST(Cryptography, TheHomesPassPhrasesReachTheStoreThroughTheSettings) {
    test::TTempHome home;
    std::ofstream(home.Path + "vesk.conf")
        << "[Vesk]\nCipherPassPhrase = site secret\nPendingCipherPassPhrase = next secret\n";
    TIMDatabase db(home.DatabaseFile());
    TIMGeneralInfo settings(db, home.Path);
    EXPECT_EQ(settings.PassPhrases().InForce, "site secret");
    EXPECT_EQ(settings.PassPhrases().Pending, "next secret");

    TIMStore store(db, settings.PassPhrases());
    TProviderRow p;
    p.Name = "p";
    p.Host = "127.0.0.1";
    p.Port = "5050";
    p.SocksProxy = p.SocksProxyAuth = true;
    p.SocksProxyPort = "1080";
    p.SocksProxyPassword = "s0cks'pw";
    const std::int64_t id = store.AddProvider(p);
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, "select SocksProxyPassword from Providers");
    q->Open();
    // New texts are made under the phrase a change moves to.
    EXPECT_EQ(TCryptoGraphy("next secret").Decrypt(q->FieldAsString("SocksProxyPassword")),
              "s0cks'pw");
    db.FreeQuery(q);
    EXPECT_EQ(store.LoadProvider(id).SocksProxyPassword, "s0cks'pw");

    TIMStore users(db, kWithoutPasswords);
    EXPECT_THROW(users.LoadProvider(id), std::logic_error);
    p.SocksProxyPassword.clear();
    p.SocksProxyAuth = false;
    p.Name = "q";
    EXPECT_NO_THROW(users.AddProvider(p));  // no password, nothing to encrypt
}
