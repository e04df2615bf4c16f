#include <gtest/gtest.h>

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
