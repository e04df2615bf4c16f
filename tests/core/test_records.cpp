/*
 * Checks the pieces a chat message passes through: stripping of markup, splitting into words, the
 * record that holds the results, the pool that recycles spent packets, and the queue that carries
 * them between threads. The text functions are tested with tables of cases, and the stripping also
 * against a slow reference that rescans after each removal. The pool and queue tests build packets
 * with small helpers and then look at what comes back out. Queued packets point at their own
 * queue, so a test that ends with packets still waiting closes the queue first.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/YmsgWire.hpp"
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

// The escape cases follow from looking for the first "m" of the whole text, not the first one
// after the escape. In "hmm\x1b[1mX" the two "m" before the escape are removed one by one, then
// the escape through its own "m", which leaves "hX". With no "m" at all, as in "ab\x1b[31",
// everything from the escape to the end goes.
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

// Both forms of SplitParams must agree: the one that returns a list and the one that fills a list
// given to it. The cases with an empty result show that the second form also clears the list.
TEST_P(SplitParamsTest, SplitsWords) {
    EXPECT_EQ(SplitParams(GetParam().input), GetParam().expected);
    // Into a list that still holds an earlier message's words, as a reused record does.
    TStringList words{"earlier", "words", "of another message that were long"};
    SplitParams(GetParam().input, words);
    EXPECT_EQ(words, GetParam().expected);
}

// A quote pair makes one word, and an empty pair makes one empty word rather than none. A quote in
// the middle or at the end of a word, as in 11", is plain text. When a second opening quote comes
// before the first is closed, the text between them is lost: "open" is missing from the result of
// that case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitParamsTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"   ", {}}, SplitCase{"hello", {"hello"}},
                      SplitCase{"  a   b  ", {"a", "b"}},
                      SplitCase{"say \"one two\" three", {"say", "one two", "three"}},
                      SplitCase{"/send bob \"hi   there\"", {"/send", "bob", "hi   there"}},
                      SplitCase{"a \"b\" \"c", {"a", "b", "c"}},    // an unclosed quote
                      SplitCase{"a \"b\" \"c\"", {"a", "b", "c"}},  // four quotes
                      SplitCase{"\"\"", {""}},
                      SplitCase{"x \"open \"again here\"", {"x", "again here"}},  // odd count
                      SplitCase{"hello \"big world", {"hello", "big world"}},
                      SplitCase{"5 foot 11\" tall", {"5", "foot", "11\"", "tall"}},
                      SplitCase{"x \"a \"b c\" d\"", {"x", "b c", "d\""}}));

namespace {

// The stripping rules applied literally, one removal per rescan: slow, but plainly right.
std::string StripMarkupByRescan(std::string s) {
    // One "<ding>" anywhere switches off tag removal for the whole text; the escape loop below
    // still runs.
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
                // Starting over finds the outer "<" again, because only the latest one is
                // remembered. "<<x>>" first loses "<x>", and the second scan then removes the "<>"
                // that is left.
                i = 0;
                continue;
            }
            ++i;
        }
    }
    // Each pass removes at least one character, so the loop ends. An "m" before the escape is
    // removed alone and the escape is looked at again in the next pass.
    for (size_t p = s.find("\x1b["); p != std::string::npos; p = s.find("\x1b[")) {
        size_t m = s.find('m');
        // An escape that nothing closes runs to the last character.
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
    // The fixed seed gives the same texts on each run, so a failure can be repeated. The alphabet
    // can't spell "<ding>", so tag removal is active in every round; the table of cases covers the
    // other branch.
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
    // Each ">" closes the innermost "<" still open, so the pairs vanish from the inside out and
    // nothing is left.
    EXPECT_EQ(StripMarkup(nested), StripMarkupByRescan(nested));
    std::string escapes;
    // The first "m" stands before any escape and is removed alone. Each later "m" closes the
    // escape before it, and the last escape has none and runs to the end, so this text also
    // becomes empty.
    for (int i = 0; i < 2000; ++i) escapes += "m\x1b[1";
    EXPECT_EQ(StripMarkup(escapes), StripMarkupByRescan(escapes));
    // Without a ">" no tag ever closes, so the text must come back whole.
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
    // Characters start at odd offsets here (1, 3, 5 and so on), so an even limit splits one and
    // the cut must step back a byte. The expected size therefore relies on kMessageTextLimit being
    // even and below the 40001 bytes of the text.
    EXPECT_EQ(info.RAWInstantMessage.size(), kMessageTextLimit - 1);
    EXPECT_EQ(info.RAWInstantMessage, text.substr(0, kMessageTextLimit - 1));
    EXPECT_EQ(info.MessageText, info.RAWInstantMessage);
}

TEST(YahooContactInfo, SetMessageFillsAllThreeForms) {
    TIMYahooContactInfo info;
    info.SetMessage("<b>/time</b>  +03:30");
    // The raw form keeps the tags, the text form loses them but keeps the double space, and the
    // words are split from the stripped text, so "/time" comes out clean.
    EXPECT_EQ(info.RAWInstantMessage, "<b>/time</b>  +03:30");
    EXPECT_EQ(info.MessageText, "/time  +03:30");
    EXPECT_EQ(info.ListParam, (TStringList{"/time", "+03:30"}));
    EXPECT_EQ(info.NextService, 0);
    EXPECT_EQ(info.UserInfo, nullptr);
}

TEST(YahooContactInfo, AReusedRecordHoldsOnlyTheNewMessage) {
    TIMYahooContactInfo info;
    // This message is longer and has four words, one of them quoted, so anything left over would
    // show beside the two words of the next one.
    info.SetMessage("<b>first</b> \"two words\" and more");
    info.SetMessage("plain  text");
    EXPECT_EQ(info.RAWInstantMessage, "plain  text");
    EXPECT_EQ(info.MessageText, "plain  text");
    EXPECT_EQ(info.ListParam, (TStringList{"plain", "text"}));
    info.SetMessage("a\x1b[31mred");
    EXPECT_EQ(info.MessageText, "ared");
}

namespace {
// Every field of a record, for comparing a recycled one with a new one.
void ExpectLikeNew(const TIMYahooContactInfo& r) {
    // The reference is a default record, so no default values are repeated here. The comparison is
    // written out by hand: a new field needs a line here and a value other than its default in
    // FullPacket, or a leftover would go unnoticed.
    const TIMYahooContactInfo fresh;
    EXPECT_EQ(r.UserID, fresh.UserID);
    EXPECT_EQ(r.HWNDApp, fresh.HWNDApp);
    EXPECT_EQ(r.ListParam, fresh.ListParam);
    EXPECT_EQ(r.RobotID, fresh.RobotID);
    EXPECT_EQ(r.RAWInstantMessage, fresh.RAWInstantMessage);
    EXPECT_EQ(r.MessageText, fresh.MessageText);
    EXPECT_EQ(r.Introduce, fresh.Introduce);
    EXPECT_EQ(r.Owner, fresh.Owner);
    EXPECT_EQ(r.Provider, fresh.Provider);
    EXPECT_EQ(r.Flags, fresh.Flags);
    EXPECT_EQ(r.Time, fresh.Time);
    EXPECT_EQ(r.Status, fresh.Status);
    EXPECT_EQ(r.Answers, fresh.Answers);
    EXPECT_EQ(r.DoNotSend, fresh.DoNotSend);
    EXPECT_EQ(r.IsAlice, fresh.IsAlice);
    EXPECT_EQ(r.ReceivedData, fresh.ReceivedData);
    EXPECT_EQ(r.UserInfo, fresh.UserInfo);
    EXPECT_EQ(r.WireData, fresh.WireData);
    EXPECT_EQ(r.Kind, fresh.Kind);
    EXPECT_EQ(r.AnswerIndex, fresh.AnswerIndex);
    EXPECT_EQ(r.OwnerSend, fresh.OwnerSend);
    EXPECT_EQ(r.NextService, fresh.NextService);
    auto same = [](const TYMSGHeader& a, const TYMSGHeader& b) {
        return a.Magic == b.Magic && a.Version == b.Version && a.Vendor == b.Vendor &&
               a.Length == b.Length && a.Service == b.Service && a.Status == b.Status &&
               a.Session == b.Session;
    };
    EXPECT_TRUE(same(r.ReceivedHeader, fresh.ReceivedHeader));
    EXPECT_TRUE(same(r.SendHeader, fresh.SendHeader));
}

// A packet whose record has every field set.
TIMTransmitPacketPtr FullPacket(const TIMBufferPtr& reply, const TUserInfoPtr& user) {
    // Each value differs from that of a new record, so a field the pool fails to reset is caught
    // by ExpectLikeNew.
    auto r = std::make_unique<TIMYahooContactInfo>();
    r->SetMessage("hello there, a message longer than a short string");
    r->UserID = "someone with a long user name";
    r->HWNDApp = 7;
    r->RobotID = "robot";
    r->Introduce = TIntroduce::New;
    r->Owner = "boss";
    r->Provider = ptYahoo;
    r->Flags = cfOwner | cfNewContact;
    r->Time = 99;
    r->Status = "busy";
    r->Answers = {"one answer", "and another one that is long"};
    r->DoNotSend = true;
    r->IsAlice = true;
    r->ReceivedData = "bytes";
    r->UserInfo = user;
    r->WireData = "wire";
    r->Kind = mkMessage;
    r->AnswerIndex = 2;
    r->OwnerSend = true;
    r->NextService = ysMessage;
    r->ReceivedHeader.Service = ysMessage;
    r->ReceivedHeader.Length = 12;
    r->SendHeader.Service = ysStatus;
    r->SendHeader.Session = {1, 2, 3, 4};
    return NewTransmitPacket(reply, std::move(r));
}
}  // namespace

TEST(PacketPool, KeepsSpentPacketsOfItsRecordTypeUpToItsCapacity) {
    auto reply = NewBuffer();
    auto user = std::make_shared<TUserInfo>();
    TPacketPool pool(2);
    EXPECT_EQ(pool.Take(), nullptr);

    pool.Give<TIMYahooContactInfo>(FullPacket(reply, user));
    // Only the local pointer is left, so the record is wiped when it is given back, not when it is
    // next taken.
    EXPECT_EQ(user.use_count(), 1);  // the sender's predicates are let go at once
    pool.Give<TIMYahooContactInfo>(NewTransmitPacket(reply, std::make_unique<TIMContactInfo>()));
    pool.Give<TIMYahooContactInfo>(NewTransmitPacket(reply, nullptr));
    pool.Give<TIMYahooContactInfo>(nullptr);
    auto grown = FullPacket(reply, user);
    // A record grown this large is freed instead of pooled, so one long message doesn't keep its
    // memory occupied.
    grown->ContactInfo->RAWInstantMessage.assign(kPoolRecordBytes, 'x');
    pool.Give<TIMYahooContactInfo>(std::move(grown));
    EXPECT_EQ(pool.Count(), 1u);  // another record type, no record, no packet, grown: freed
    pool.Give<TIMYahooContactInfo>(FullPacket(reply, user));
    pool.Give<TIMYahooContactInfo>(FullPacket(reply, user));
    EXPECT_EQ(pool.Count(), 2u);  // beyond the capacity: freed

    for (int i = 0; i < 2; ++i) {
        auto packet = pool.Take();
        ASSERT_NE(packet, nullptr);
        // Only the record is reset; the packet keeps the queue it replies to.
        EXPECT_EQ(packet->ReplyBuffer, reply);
        // The cast to a reference throws if the pool hands out another record type, which fails
        // the test.
        ExpectLikeNew(dynamic_cast<const TIMYahooContactInfo&>(*packet->ContactInfo));
    }
    EXPECT_EQ(pool.Take(), nullptr);
}

TEST(StringListText, RoundTripsLines) {
    TStringList lines;
    // "\r\n" counts as one break, so no empty line appears between "one" and "two".
    SetListText(lines, "one\r\ntwo\nthree\rfour");
    EXPECT_EQ(lines, (TStringList{"one", "two", "three", "four"}));
    // The last line gets its line end too.
    EXPECT_EQ(ListText({"a", "b"}), "a\r\nb\r\n");
}

namespace {
// Kind keeps its default, which a full queue treats as a protocol record and lets in; the tests of
// dropping set mkMessage themselves.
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

    // A take of at most two leaves the rest in order for the next one.
    for (int i = 0; i < 5; ++i) buffer->Push(MakePacket(buffer, std::to_string(i)));
    std::vector<TIMTransmitPacketPtr> taken;
    // TakeAll appends to the list and returns only what this call took: 2 here, then 3, for 5 in
    // all.
    EXPECT_EQ(buffer->TakeAll(taken, 2), 2u);
    EXPECT_EQ(buffer->Count(), 3u);
    EXPECT_EQ(buffer->TakeAll(taken), 3u);
    ASSERT_EQ(taken.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(taken[static_cast<std::size_t>(i)]->ContactInfo->UserID, std::to_string(i));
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
    // The stop makes WaitPop return null, which ends the consumer's loop.
    consumer.request_stop();
    // An empty queue only means that the last packet was taken, not that its name is stored yet;
    // the join makes "seen" complete and lets this thread read it.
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
    // The consumer may not have reached its second wait yet. A wait that begins after the close
    // must return as well, or the join would hang.
    buffer->Close();
    consumer.join();
    buffer->Push(MakePacket(buffer, "b"));
    EXPECT_EQ(buffer->Count(), 0u);
    // A push that is refused must not run the callback either.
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
    // The bound of 2 limits user messages only, so the count may pass it.
    EXPECT_EQ(buffer->Count(), 4u);
    EXPECT_EQ(buffer->Dropped(), 2u);
    std::vector<std::string> order;
    while (auto packet = buffer->Pop()) order.push_back(packet->ContactInfo->UserID);
    EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "owner", "login step"}));
    EXPECT_TRUE(buffer->Push(message("u5", 0)));  // room again
    buffer->Close();  // its packets name it: closing breaks the cycle, as a robot's stop does
}

TEST(Buffer, ManyWordsFillTheQueueBeforeItsRecordCount) {
    // The queue also limits the memory of its records: the second wordy packet is refused with one
    // of the four places taken.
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
    // One packet still waits here and points back at the queue, so the two would keep each other
    // alive without this.
    buffer->Close();
}
