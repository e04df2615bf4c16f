#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripting/PythonTestSupport.hpp"
#include "scripting/f_IMPythonScript.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The script that --init-home puts in a new home.
class SampleScript : public PythonHostTest {
  protected:
    TIMPythonScript Host{std::filesystem::path(VESK_SOURCE_DIR "/home/Scripts/Script.py"), *Logger};

    // introduce is passed as the number the script sees. In these tests 1 is a user already seen,
    // 2 a new one and 3 one who comes back.
    TIMTransmitPacket Run(const std::string& user, std::uint8_t introduce, TStringList words) {
        TIMTransmitPacket packet = MessagePacket([&](TIMContactInfo& r) {
            r.UserID = user;
            r.Introduce = static_cast<TIntroduce>(introduce);
            r.ListParam = std::move(words);
        });
        Host.RunScript(packet);
        return packet;
    }
};

TEST_F(SampleScript, GreetsANewUserOnceAndPassesTheMessageOn) {
    TIMTransmitPacket first = Run("newbie", 2, {"hi", "there"});
    ASSERT_THAT(first.ContactInfo->Answers, SizeIs(1));
    EXPECT_THAT(first.ContactInfo->Answers[0], HasSubstr("welcome"));
    EXPECT_TRUE(first.ContactInfo->IsAlice);

    // The record again says 2, as for a new user, so the silence can only come from what the
    // script kept from the first run.
    TIMTransmitPacket second = Run("newbie", 2, {"again"});
    EXPECT_THAT(second.ContactInfo->Answers, IsEmpty());
    EXPECT_TRUE(second.ContactInfo->IsAlice);

    TIMTransmitPacket returning = Run("oldtimer", 3, {"hello"});
    ASSERT_THAT(returning.ContactInfo->Answers, SizeIs(1));
    EXPECT_THAT(returning.ContactInfo->Answers[0], HasSubstr("Welcome back, oldtimer"));
}

TEST_F(SampleScript, AnswersTheKeywordItself) {
    // Written in capitals, so the script has to find the keyword whatever its case.
    TIMTransmitPacket packet = Run("alice", 1, {"HELP"});
    EXPECT_THAT(packet.ContactInfo->Answers, SizeIs(2));
    EXPECT_FALSE(packet.ContactInfo->IsAlice);
}

TEST_F(SampleScript, SendsOtherMessagesToTheChatEngine) {
    TIMTransmitPacket packet = Run("alice", 1, {"what", "is", "your", "name"});
    EXPECT_THAT(packet.ContactInfo->Answers, IsEmpty());
    EXPECT_TRUE(packet.ContactInfo->IsAlice);
}

TEST_F(SampleScript, IgnoresTimerTicks) {
    // Shaped like a timer tick: no user, no words and the timer flag in place of the other flags.
    // A script that reads its first word without checking would fail with an IndexError.
    TIMTransmitPacket packet = MessagePacket([](TIMContactInfo& r) {
        r.Flags = cfTimer;
        r.UserID.clear();
        r.Introduce = TIntroduce::None;
        r.ListParam.clear();
    });
    Host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, IsEmpty());
    EXPECT_FALSE(packet.ContactInfo->IsAlice);
    EXPECT_THAT(LogLines("Error in"), IsEmpty());
    // And it says so, so that the robots' idle ticks cost no run at all.
    EXPECT_FALSE(Host.WantsTimerRecords());
}

}  // namespace
}  // namespace vesk::test
