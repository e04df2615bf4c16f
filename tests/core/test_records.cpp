#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/f_IMBuffer.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;

struct MarkupCase {
    std::string input;
    std::string expected;
};

class StripMarkupTest : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(StripMarkupTest, RemovesTagsAndEscapes) {
    EXPECT_EQ(StripMarkup(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripMarkupTest,
    ::testing::Values(MarkupCase{"", ""}, MarkupCase{"plain text", "plain text"},
                      MarkupCase{"say <b>hi</b> now", "say hi now"},
                      MarkupCase{"<ding><b>x</b>", "<ding><b>x</b>"}, MarkupCase{"a < b", "a < b"},
                      MarkupCase{"a > b", "a > b"}, MarkupCase{"<font face=\"x\">hey", "hey"},
                      MarkupCase{"hmm\x1b[1mX", "hX"}, MarkupCase{"ab\x1b[31", "ab"},
                      MarkupCase{"\x1b[#ff0000mred", "red"},
                      // a later "<" moves the tag start, so only "<c>" goes
                      MarkupCase{"a<b<c>d", "a<bd"}));

struct SplitCase {
    std::string input;
    TStringList expected;
};

class SplitParamsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitParamsTest, SplitsWords) {
    EXPECT_EQ(SplitParams(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitParamsTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"   ", {}}, SplitCase{"hello", {"hello"}},
                      SplitCase{"  a   b  ", {"a", "b"}},
                      SplitCase{"say \"one two\" three", {"say", "one two", "three"}},
                      SplitCase{"/send bob \"hi   there\"", {"/send", "bob", "hi   there"}},
                      SplitCase{"a \"b\" \"c", {}},                 // three quotes: no words
                      SplitCase{"a \"b\" \"c\"", {"a", "b", "c"}},  // four quotes
                      SplitCase{"\"\"", {""}},
                      SplitCase{"x \"open \"again here\"", {}},  // odd count
                      SplitCase{"x \"a \"b c\" d\"", {"x", "b c", "d\""}}));

namespace {

// The stripping rules applied literally, one removal per rescan: slow, but plainly right.
std::string StripMarkupByRescan(std::string s) {
    if (s.find("<ding>") == std::string::npos) {
        size_t tagStart = 0;
        bool tagOpen = false;
        for (size_t i = 0; i < s.size();) {
            if (s[i] == '<') {
                tagStart = i;
                tagOpen = true;
            } else if (s[i] == '>' && tagOpen) {
                s.erase(tagStart, i - tagStart + 1);
                tagOpen = false;
                i = 0;
                continue;
            }
            ++i;
        }
    }
    for (size_t p = s.find("\x1b["); p != std::string::npos; p = s.find("\x1b[")) {
        size_t m = s.find('m');
        if (m == std::string::npos) m = s.size() - 1;
        if (m < p)
            s.erase(m, 1);
        else
            s.erase(p, m - p + 1);
    }
    return s;
}

}  // namespace

TEST(StripMarkup, AgreesWithTheRescanOnRandomTexts) {
    // Few letters, so tags, escapes and stray "m" collide often.
    const std::string alphabet = "<>\x1b[m a";
    std::mt19937 random(13);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ASSERT_EQ(StripMarkup(text), StripMarkupByRescan(text)) << "input: " << text;
    }
}

TEST(StripMarkup, LongHostileTextsStayCorrect) {
    // Nested brackets and stacked escapes: the shapes that made the rescan quadratic.
    const std::string nested = std::string(4000, '<') + "x" + std::string(4000, '>');
    EXPECT_EQ(StripMarkup(nested), StripMarkupByRescan(nested));
    std::string escapes;
    for (int i = 0; i < 2000; ++i) escapes += "m\x1b[1";
    EXPECT_EQ(StripMarkup(escapes), StripMarkupByRescan(escapes));
    EXPECT_EQ(StripMarkup(std::string(65536, '<')), std::string(65536, '<'));
}

TEST(YahooContactInfo, LongMessageIsCutAtACharacterBoundary) {
    // Two-byte characters with one byte of offset: the limit falls inside a character.
    const std::string text = "a" + [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "\xC3\xA9";
        return s;
    }();
    TIMYahooContactInfo info;
    info.SetMessage(text);
    EXPECT_EQ(info.RAWInstantMessage.size(), kMessageTextLimit - 1);
    EXPECT_EQ(info.RAWInstantMessage, text.substr(0, kMessageTextLimit - 1));
    EXPECT_EQ(info.MessageText, info.RAWInstantMessage);
}

TEST(YahooContactInfo, SetMessageFillsAllThreeForms) {
    TIMYahooContactInfo info;
    info.SetMessage("<b>/time</b>  +03:30");
    EXPECT_EQ(info.RAWInstantMessage, "<b>/time</b>  +03:30");
    EXPECT_EQ(info.MessageText, "/time  +03:30");
    EXPECT_EQ(info.ListParam, (TStringList{"/time", "+03:30"}));
    EXPECT_EQ(info.NextService, 0);
    EXPECT_EQ(info.UserInfo, nullptr);
}

TEST(StringListText, RoundTripsLines) {
    TStringList lines;
    SetListText(lines, "one\r\ntwo\nthree\rfour");
    EXPECT_EQ(lines, (TStringList{"one", "two", "three", "four"}));
    EXPECT_EQ(ListText({"a", "b"}), "a\r\nb\r\n");
}

namespace {
TIMTransmitPacketPtr MakePacket(const TIMBufferPtr& reply, const std::string& user) {
    auto info = std::make_unique<TIMYahooContactInfo>();
    info->UserID = user;
    return NewTransmitPacket(reply, std::move(info));
}
}  // namespace

TEST(Buffer, KeepsFifoOrderAndCounts) {
    auto buffer = NewBuffer();
    EXPECT_EQ(buffer->Pop(), nullptr);
    for (int i = 0; i < 3; ++i) buffer->Push(MakePacket(buffer, std::to_string(i)));
    EXPECT_EQ(buffer->Count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(buffer->Pop()->ContactInfo->UserID, std::to_string(i));
    EXPECT_EQ(buffer->Count(), 0u);
}

TEST(Buffer, WaitPopWakesForPushAndForStop) {
    auto buffer = NewBuffer();
    std::vector<std::string> seen;
    std::jthread consumer([&](std::stop_token stop) {
        while (auto packet = buffer->WaitPop(stop)) seen.push_back(packet->ContactInfo->UserID);
    });
    for (int i = 0; i < 100; ++i) buffer->Push(MakePacket(buffer, std::to_string(i)));
    while (buffer->Count() > 0) std::this_thread::yield();
    consumer.request_stop();
    consumer.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));
}

TEST(Buffer, ClosedQueueDropsPushesAndWakesConsumer) {
    auto buffer = NewBuffer();
    int notified = 0;
    buffer->SetOnPush([&] { ++notified; });
    buffer->Push(MakePacket(buffer, "a"));
    EXPECT_EQ(notified, 1);
    std::jthread consumer([&](std::stop_token stop) {
        buffer->WaitPop(stop);  // takes "a"
        buffer->WaitPop(stop);  // returns once the queue is closed
    });
    buffer->Close();
    consumer.join();
    buffer->Push(MakePacket(buffer, "b"));
    EXPECT_EQ(buffer->Count(), 0u);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(buffer->Closed());
}

TEST(Buffer, FullQueueDropsUserMessagesButNeverOwnerOrProtocolRecords) {
    auto buffer = NewBuffer(2, "test queue");
    auto message = [&](const std::string& user, std::uint8_t flags) {
        auto packet = MakePacket(buffer, user);
        packet->ContactInfo->Kind = mkMessage;
        packet->ContactInfo->Flags = flags;
        return packet;
    };
    EXPECT_TRUE(buffer->Push(message("u1", 0)));
    EXPECT_TRUE(buffer->Push(message("u2", 0)));
    EXPECT_FALSE(buffer->Push(message("u3", 0)));
    EXPECT_FALSE(buffer->Push(message("u4", 0)));
    EXPECT_TRUE(buffer->Push(message("owner", cfOwner)));
    EXPECT_TRUE(buffer->Push(MakePacket(buffer, "login step")));  // a protocol record
    EXPECT_EQ(buffer->Count(), 4u);
    EXPECT_EQ(buffer->Dropped(), 2u);
    std::vector<std::string> order;
    while (auto packet = buffer->Pop()) order.push_back(packet->ContactInfo->UserID);
    EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "owner", "login step"}));
    EXPECT_TRUE(buffer->Push(message("u5", 0)));  // room again
    buffer->Close();  // its packets name it: closing breaks the cycle, as a robot's stop does
}

TEST(Buffer, ManyWordsFillTheQueueBeforeItsRecordCount) {
    auto buffer = NewBuffer(4, "test queue");
    auto wordy = [&] {
        auto packet = MakePacket(buffer, "u");
        packet->ContactInfo->Kind = mkMessage;
        packet->ContactInfo->ListParam.assign(2000, "w");  // about 64 KB of word entries
        return packet;
    };
    EXPECT_TRUE(buffer->Push(wordy()));
    EXPECT_FALSE(buffer->Push(wordy())) << "two such records pass the budget of four plain ones";
    EXPECT_EQ(buffer->Count(), 1u);
    buffer->Pop();
    EXPECT_TRUE(buffer->Push(wordy())) << "taking a record gives its room back";
    buffer->Close();
}
