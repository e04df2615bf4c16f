#include <gtest/gtest.h>
#include <nettle/cast128.h>
#include <nettle/sha1.h>
#include <stdlib.h>

#include <fstream>

#include "storage/ProgramDir.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;

TEST(Cryptography, KnownAnswersOfTheDefaultPassPhrase) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "W6cX"},
        {"p\xC3\xA4ssw\xC3\xB6rd", "SiOGowVvfPnemQ=="},  // "pässwörd" in UTF-8
        {"", ""},
    };
    TCryptoGraphy cipher(kDefaultCipherPassPhrase);
    for (const auto& [plain, stored] : cases) {
        EXPECT_EQ(cipher.Encrypt(plain), stored) << plain;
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
        std::string stored = cipher.Encrypt(c.Plain);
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
        EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(one)), one) << b;
        all += one;
    }
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string part = all.substr(all.size() - n);
        std::string stored = cipher.Encrypt(part);
        EXPECT_EQ(cipher.Encrypt(part), stored);  // the same text every time
        EXPECT_EQ(cipher.Decrypt(stored), part);
    }
    // Another pass phrase gives other stored texts and cannot read these.
    TCryptoGraphy other(kDefaultCipherPassPhrase);
    EXPECT_NE(other.Encrypt(all), cipher.Encrypt(all));
    EXPECT_NE(other.Decrypt(cipher.Encrypt(all)), all);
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

// The helpers follow the pass phrase of the running settings.
TEST(Cryptography, PasswordHelpersUseTheConfiguredPassPhrase) {
    test::TTempHome home;
    std::ofstream(home.Path + "vesk.conf") << "[Vesk]\nCipherPassPhrase = site secret\n";
    SetProgramDir(home.Path);
    const std::string expected = TCryptoGraphy("site secret").Encrypt("abc");
    ASSERT_NE(expected, "W6cX");
    EXPECT_EQ(EncryptPassword("abc"), expected);  // read from the home's vesk.conf

    auto db = std::make_unique<TIMDatabase>(home.DatabaseFile());
    IMGeneralInfo = std::make_unique<TIMGeneralInfo>(*db, home.Path);
    IMGeneralInfo->CipherPassPhrase = kDefaultCipherPassPhrase;
    EXPECT_EQ(EncryptPassword("abc"), "W6cX");
    EXPECT_EQ(DecryptPassword("W6cX"), "abc");

    // A provider's SOCKS password is stored like an account's password.
    db->ExecSQL("insert into Providers (Name, SocksProxyPassword) values ('p', :pw)",
                {{"pw", EncryptPassword("s0cks'pw")}});
    TIMQueryPtr q = db->NewQuery();
    db->PrepareSQL(*q, "select * from Providers");
    q->Open();
    EXPECT_NE(q->FieldAsString("SocksProxyPassword"), "s0cks'pw");
    EXPECT_EQ(ReadStoredPassword(*q, "SocksProxyPassword"), "s0cks'pw");
    db->FreeQuery(q);
    IMGeneralInfo.reset();
}
