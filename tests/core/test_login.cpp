/*
 * Checks the login answers at two levels. Encrypt calls the component's entry directly and
 * compares it with fixed answers, while AuthResponseTest feeds a challenge packet through the
 * protocol object and inspects the packet it builds. One challenge is used at both levels, so a
 * failure only in the second points to the packet and not to the calculation. Between them, the
 * loader is tested with a missing library and a missing entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/YmsgWire.hpp"
#include "core/f_IMYahooProtocol.hpp"
#include "core/f_LoadDLL.hpp"

using namespace vesk;

namespace {

const std::string Component = std::string(VESK_BINARY_DIR) + "/lib/YMSG12ENCRYPT.so";

struct Answer {
    std::string First, Second;
};

// The library is loaded anew for each call and must stay loaded until the entry returns. The
// answers are copied into strings before dll goes out of scope.
Answer Encrypt(const std::string& user, const std::string& password, const std::string& challenge) {
    TLoadDll dll(Component);
    // EXPECT is used because the ASSERT macros need a function that returns void. The null check
    // below does the stopping instead.
    EXPECT_TRUE(dll.Loaded()) << dll.Error();
    auto entry = reinterpret_cast<TYMSG12Encrypt>(dll.GetProc(YMSG12EncryptName));
    EXPECT_NE(entry, nullptr);
    if (!entry) return {};
    // Zeroed buffers turn into two empty strings when the entry writes nothing, which is how an
    // unanswerable challenge is recognised.
    char first[YMSG12OutputSize] = {}, second[YMSG12OutputSize] = {};
    entry(user.c_str(), password.c_str(), challenge.c_str(), first, second, 1);
    return {first, second};
}

}  // namespace

TEST(LoginComponent, KnownAnswers) {
    struct Case {
        std::string User, Password, Challenge, First, Second;
    } cases[] = {
        {"alice", "password1", "m75k8mFPSJa9RsppT2AWOw--", "R8oqqNc8JP05dF4eiJ16BA--",
         "AxJw4AQk3wTV1b0uJshMbw--"},
        {"alice", "password1", "xolf3M5fSmKTB1w9wMhidw--", "4k5TP2Q8szgJtYk1SS29fA--",
         "0yRYEhQBXETPmCf7uLnZGw--"},
        {"alice", "password1",
         "(e|r*c*3%)(n-x-1-u|)(e&l&x+h%)(w*q&8+f&)(p%f%o%3*)(5^m|x&o|)(u%m/v+j+)(i|4|k*f%)",
         "B=i7,h=f1;Q=8f,V=7E;Q=8d,B=9B;L=Ee;r=Dg;F=pF,P=Di,",
         "L=A0;K=eF;A=4F;k=75,G=6o,S=il;P=4m,Y=dF,k=cD;X=ol;"},
        // Tables 3 and 4 count one bit less in the inner hash.
        {"bob", "secret",
         "(u|j|a-8-)(x/q&3+l-)(h%t/4&o*)(s*5|w|b&)(w%4%3-s|)(i|t^m|h|)(h/q%w/g|)(f-x&u%f^)",
         "E=7b,N=jC;h=En,V=d7,w=BF;A=i3,X=DB;Z=oE,U=14;C=2b;",
         "F=bc;G=c4;k=0m,D=aa;J=fh;X=gi,O=0i,P=o6;Z=m1;J=ff,"},
        {"bob", "secret",
         "(u|j|a-8-)(h%o/e*a%)(y-a|5^w/)(h+y^e*a|)(k-j*d|v+)(t|m|y*k+)(t%y-2&d^)(y|v/v*n+)",
         "D=kB,G=Dn,C=nF;N=30,h=3c;P=3e,S=76,D=ke,M=ik;L=fk,",
         "k=bg,J=ig,E=hj,N=dj,M=Dn,X=Bn,L=3l,r=jg;J=C1,J=5i,"},
        // Unanswerable: a deeper key, a short challenge, a letter outside the table.
        {"bob", "secret",
         "(u|v*p*i+)(2+q/g*g-)(o|s^i+m^)(k%c%q%y|)(c/n%v&8+)(z*s-c&o*)(y/8|j/j+)(i%d^y%8^)", "",
         ""},
        {"bob", "secret", "short", "", ""},
        {"bob", "secret", "(A|B*)", "", ""},
        {"bob", "secret", "", "", ""},
    };
    for (const auto& c : cases) {
        const Answer a = Encrypt(c.User, c.Password, c.Challenge);
        // The challenge is printed on failure because several cases share the same user and
        // password.
        EXPECT_EQ(a.First, c.First) << c.Challenge;
        EXPECT_EQ(a.Second, c.Second) << c.Challenge;
    }
}

TEST(LoginComponent, LoaderReportsMissingPieces) {
    TLoadDll missing("/nonexistent/YMSG12ENCRYPT.so");
    EXPECT_FALSE(missing.Loaded());
    EXPECT_FALSE(missing.Error().empty());
    // Asking a library that failed to load for an entry must give null, not crash.
    EXPECT_EQ(missing.GetProc(YMSG12EncryptName), nullptr);

    TLoadDll dll(Component);
    ASSERT_TRUE(dll.Loaded()) << dll.Error();
    // A loaded library can still lack an entry, so callers have to check the pointer as well as
    // Loaded. The error text is then filled by the failed lookup.
    EXPECT_EQ(dll.GetProc("NoSuchEntry"), nullptr);
    EXPECT_FALSE(dll.Error().empty());
}

class AuthResponseTest : public ::testing::Test {
  protected:
    TIMYahooProtocol Protocol{"password1"};
    TIMYahooContactInfo Record;

    // Brings the protocol to the point where the next Encode should answer. Connect gets a record
    // of its own, and the challenge then arrives as an encoded packet in Record, as if read from
    // the server.
    void Challenge(const std::string& challenge) {
        TIMYahooContactInfo start;
        Protocol.Connect(start);
        std::string bytes;
        AppendPacket(bytes, ysAuth, {}, AddPair("1", "alice") + AddPair("94", challenge));
        Record.ReceivedData = bytes;
        Protocol.Decode(Record);
        ASSERT_EQ(Record.NextService, ysAuthResponse);
        // A marker: if Encode leaves it in place, no packet was produced.
        Record.WireData = "kept";
    }
};

TEST_F(AuthResponseTest, AnswersTheChallenge) {
    Protocol.SetEncryptLibrary(Component);
    Challenge("m75k8mFPSJa9RsppT2AWOw--");
    Protocol.Encode(Record);
    // Checked with ASSERT because substr below would throw if the data were shorter than the
    // header.
    ASSERT_EQ(Record.WireData.size() > YMSGHeaderSize, true);
    const auto header = ParseHeader(Record.WireData);
    EXPECT_EQ(header.Service, ysAuthResponse);
    // Compared as one string, so the order of the fields counts as well as their values. Fields 6
    // and 96 carry the first and second answer.
    EXPECT_EQ(Record.WireData.substr(YMSGHeaderSize),
              AddPair("6", "R8oqqNc8JP05dF4eiJ16BA--") + AddPair("96", "AxJw4AQk3wTV1b0uJshMbw--") +
                  AddPair("0", "alice") + AddPair("2", "1") + AddPair("1", "alice") +
                  AddPair("135", "5, 6, 0, 1344") + AddPair("148", "-210"));
}

TEST_F(AuthResponseTest, SendsNothingWithoutAnAnswer) {
    // First cause: the library cannot be loaded, although the challenge itself has an answer.
    Protocol.SetEncryptLibrary("/nonexistent/YMSG12ENCRYPT.so");
    Challenge("m75k8mFPSJa9RsppT2AWOw--");
    Protocol.Encode(Record);
    EXPECT_EQ(Record.WireData, "kept");

    // Second cause: the library is good now, but the challenge is one that KnownAnswers lists as
    // unanswerable. Challenge puts the marker back before this round.
    Protocol.SetEncryptLibrary(Component);
    Challenge("(u|v*p*i+)(2+q/g*g-)(o|s^i+m^)(k%c%q%y|)(c/n%v&8+)(z*s-c&o*)(y/8|j/j+)(i%d^y%8^)");
    Protocol.Encode(Record);
    EXPECT_EQ(Record.WireData, "kept");
}
