/*
 * Exercises the YMSG codec on byte strings alone, with no socket. Input is built with AppendPacket
 * and AddPair and handed to Decode, or Encode produces it, and the outcome is read back from the
 * record's fields or from packets cut apart by TYMSGFramer. The record carries the state between
 * calls: Connect and Decode leave the next step in NextService, and Encode picks what to write by
 * it. Fixture tests share one connected protocol and one record, so the order of calls inside a
 * test matters. The plain tests cover the wire helpers, the framer, other protocol versions and
 * the log text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureLog.hpp"
#include "core/YmsgWire.hpp"
#include "core/f_IMYahooProtocol.hpp"

using namespace vesk;

namespace {

// Closes each key and each value, so the pair 14/hi is "14", Sep, "hi", Sep. A value without its
// closing Sep does not count as one, which the "unclosed" case below relies on.
const std::string Sep = "\xC0\x80";

// The session 1 2 3 4 is arbitrary but not zero. AppendPacket adds to the end of its string, so
// out has to start empty to hold exactly one packet.
std::string Packet(std::uint16_t service, const std::string& payload) {
    std::string out;
    AppendPacket(out, service, {1, 2, 3, 4}, payload);
    return out;
}

// A message as the robot receives it: key 5 the receiver, key 4 the sender, key 14 the text. In
// the other direction the sender is in key 1, as the encode tests show.
std::string Message(const std::string& from, const std::string& text) {
    return Packet(ysMessage, AddPair("5", "robot") + AddPair("4", from) + AddPair("14", text));
}

// The payloads of the packets in bytes, with their services.
struct Parsed {
    std::uint16_t Service;
    std::string Payload;
};
// Cuts the bytes with the framer, so a wrong length field shows up here: too large a length leaves
// the last packet waiting in the buffer, and the check on Buffered then fails.
std::vector<Parsed> Split(const std::string& bytes) {
    std::vector<Parsed> out;
    TYMSGFramer framer;
    framer.Feed(bytes);
    std::string p;
    while (framer.Next(p)) out.push_back({ParseHeader(p).Service, p.substr(YMSGHeaderSize)});
    EXPECT_EQ(framer.Buffered(), 0u);
    return out;
}

// Protocol keeps state from one call to the next, such as whether the owner was greeted.
// GoogleTest builds a new fixture for each test, so none of that passes between tests.
class CodecTest : public ::testing::Test {
  protected:
    TIMYahooProtocol Protocol{"secret"};
    TIMYahooContactInfo Record;

    // Connect runs on a record of its own, so Record does not start with the verify step in
    // NextService. Owner "boss" is what Decode compares a sender with to set cfOwner.
    void SetUp() override {
        TIMYahooContactInfo start;
        Protocol.Connect(start);
        Record.RobotID = "robot";
        Record.Owner = "boss";
    }
    // Only ReceivedData is replaced. All that earlier calls left in Record stays, which lets a
    // test walk the login step by step on one record.
    void Decode(const std::string& bytes) {
        Record.ReceivedData = bytes;
        Protocol.Decode(Record);
    }
};

}  // namespace

TEST_F(CodecTest, VerifyAndKeepAliveAreByteExact) {
    TIMYahooContactInfo r;
    Protocol.Connect(r);
    EXPECT_EQ(r.NextService, 76);
    EXPECT_EQ(r.Kind, mkProtocol);
    Protocol.Encode(r);
    // The length 20 must be given: the literal holds zero bytes, and without it the string would
    // end after "YMSG". The fields are magic 4, version 2 (0x0F is 15), vendor 2, length 2,
    // service 2 (0x4C is 76), status 4 and session 4 bytes.
    EXPECT_EQ(
        r.WireData,
        std::string("YMSG\x00\x0F\x00\x00\x00\x00\x00\x4C\x00\x00\x00\x00\x5C\x21\xE6\x3A", 20));

    // The length field 0x0A is the payload: "109" 3, separator 2, "abc" 3, separator 2, in all 10,
    // and 30 with the header. The literal is broken before "109" and "abc" because a hex escape
    // swallows every hex digit that follows it.
    EXPECT_EQ(Protocol.Ping("abc"),
              std::string("YMSG\x00\x0F\x00\x00\x00\x0A\x00\x12\x00\x00\x00\x00\x5C\x21\xE6\x3A"
                          "109\xC0\x80"
                          "abc\xC0\x80",
                          30));
}

TEST_F(CodecTest, ConnectFiresOnConnect) {
    int fired = 0;
    // Set after SetUp has already connected once, so that call is not counted. Comparing addresses
    // shows that the handler gets the caller's own objects and may change the record in place.
    Protocol.OnConnect = [&](TIMProtocol& p, TIMContactInfo& r) {
        EXPECT_EQ(&p, &Protocol);
        EXPECT_EQ(&r, &Record);
        ++fired;
    };
    Protocol.Connect(Record);
    EXPECT_EQ(fired, 1);
}

TEST(YmsgWire, GetValue) {
    // A missing key, an empty value and an unclosed value all give "", so callers cannot tell them
    // apart. With "robot1" before key 1, a plain search for "1" plus separator would hit the end
    // of "robot1" and return "1", the next key, instead of "alice".
    struct Case {
        std::string Data, Key, Want;
    } cases[] = {
        {AddPair("1", "alice") + AddPair("94", "xyz"), "94", "xyz"},
        {AddPair("1", "alice"), "5", ""},
        {"14" + Sep + "unclosed", "14", ""},
        {AddPair("1", "") + AddPair("2", "b"), "1", ""},
        // Keys are matched whole, pair by pair: ids ending in the key's digits do not fool it.
        {AddPair("5", "robot1") + AddPair("1", "alice"), "1", "alice"},
        {AddPair("114", "x") + AddPair("14", "y"), "14", "y"},
        {AddPair("4", "bob14") + AddPair("14", "hello"), "14", "hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetValue(c.Data, c.Key), c.Want) << c.Key;
}

TEST(YmsgWire, HeaderRoundTrip) {
    // The two bytes of Version and of Length differ, as do the four of Status, so a swap on one
    // side only would be seen: 0x0102 would come back as 0x0201. A swap made alike on both sides
    // would pass here; the byte-exact test above pins the order.
    TYMSGHeader h;
    h.Magic = {'Y', 'M', 'S', 'G'};
    h.Version = 0x0102;
    h.Vendor = 7;
    h.Length = 0xABCD;
    h.Service = 0x00D6;
    h.Status = 0x01020304;
    h.Session = {9, 8, 7, 6};
    std::string bytes;
    AppendHeader(bytes, h);
    ASSERT_EQ(bytes.size(), YMSGHeaderSize);
    const auto back = ParseHeader(bytes);
    EXPECT_EQ(back.Version, h.Version);
    EXPECT_EQ(back.Length, h.Length);
    EXPECT_EQ(back.Service, h.Service);
    EXPECT_EQ(back.Status, h.Status);
    EXPECT_EQ(back.Session, h.Session);
    // The length field has 16 bits, at most 65535. Without the exception 70000 would wrap to 4464
    // and the receiver would lose its place in the stream.
    EXPECT_THROW(AppendPacket(bytes, 6, {}, std::string(70000, 'x')), std::length_error);
}

TEST(StatusPayloadTest, Rules) {
    // A "#" code counts only when the whole text matches, so "#brbx" goes out as custom text under
    // code 99. A bracket tag is cut off and sets key 47, 1 for busy and 2 for idle; with no text
    // left, the tag's own name is sent. With both tags, idle wins. An empty status gives no
    // payload at all.
    struct Case {
        std::string Status, Want;
    } cases[] = {
        {"#brb", AddPair("10", "1") + AddPair("47", "1")},
        {"#idl", AddPair("10", "999") + AddPair("47", "1")},
        {"#brbx", AddPair("10", "99") + AddPair("19", "#brbx") + AddPair("47", "0")},
        {"#xyz", AddPair("10", "99") + AddPair("19", "#xyz") + AddPair("47", "0")},
        {"[busy]", AddPair("10", "99") + AddPair("19", "Busy") + AddPair("47", "1")},
        {"out [idle]", AddPair("10", "99") + AddPair("19", "out ") + AddPair("47", "2")},
        {"[busy][idle]", AddPair("10", "99") + AddPair("19", "Idle") + AddPair("47", "2")},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusPayload(c.Status), c.Want) << c.Status;
}

TEST_F(CodecTest, MessageWithStatusAndAuthorizationGoesOutOnce) {
    Record.NextService = 6;
    Record.UserID = "alice";
    Record.Answers = {"one", "", "three"};
    Record.Status = "#bsy";
    Record.Flags = cfNewContact;

    std::vector<std::vector<Parsed>> sent;
    // Encode writes only the line at AnswerIndex and the caller moves the index on. Status and the
    // new-contact flag are used up in the first round, so the third line goes out as a single
    // packet.
    for (Record.AnswerIndex = 0; Record.AnswerIndex < 3; ++Record.AnswerIndex) {
        Protocol.Encode(Record);
        sent.push_back(Split(Record.WireData));
    }
    // The order is message, status, authorization. The assert stops the test before a short vector
    // is indexed.
    ASSERT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(sent[0][0].Service, 6);
    EXPECT_EQ(sent[0][0].Payload, AddPair("1", "robot") + AddPair("5", "alice") +
                                      AddPair("97", "1") + AddPair("14", "one"));
    EXPECT_EQ(sent[0][1].Service, 3);
    EXPECT_EQ(sent[0][1].Payload, AddPair("10", "2") + AddPair("47", "1"));
    EXPECT_EQ(sent[0][2].Service, 214);
    EXPECT_EQ(sent[0][2].Payload, AddPair("1", "robot") + AddPair("5", "alice") +
                                      AddPair("13", "1") + AddPair("334", "0"));
    EXPECT_TRUE(sent[1].empty());  // the empty line sends nothing
    ASSERT_EQ(sent[2].size(), 1u);
    EXPECT_EQ(GetValue(sent[2][0].Payload, "14"), "three");
    EXPECT_TRUE(Record.Status.empty());
    EXPECT_FALSE(Record.Flags & cfNewContact);
    // Every packet carries the robot's session.
    EXPECT_EQ(ParseHeader(Record.WireData).Session, YMSGRobotSession);
}

TEST_F(CodecTest, StatusAloneAndDoNotSend) {
    // With no answer lines, a pending status is still sent by itself under the message step.
    Record.NextService = 6;
    Record.Status = "[busy]";
    Protocol.Encode(Record);
    auto sent = Split(Record.WireData);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Service, 3);

    // The marker proves that DoNotSend leaves WireData alone: it is neither cleared nor added to.
    Record.WireData = "kept";
    Record.Answers = {"hello"};
    Record.DoNotSend = true;
    Protocol.Encode(Record);
    EXPECT_EQ(Record.WireData, "kept");
}

TEST_F(CodecTest, LongLineIsSplitBetweenCharacters) {
    Record.NextService = 6;
    Record.UserID = "alice";
    // The leading one-byte "a" shifts the groups of two-byte and three-byte characters. The loop
    // ends at 1 + 30000 * 5 = 150001 bytes, which needs at least three packets, as a payload
    // cannot pass 65535 bytes.
    std::string line = "a";
    while (line.size() < 150000) line += "\xC3\xA9\xE2\x82\xAC";  // e-acute, euro sign
    Record.Answers = {line};
    Protocol.Encode(Record);
    const auto sent = Split(Record.WireData);
    ASSERT_EQ(sent.size(), 3u);
    std::string joined;
    for (const auto& p : sent) {
        EXPECT_EQ(p.Service, 6);
        EXPECT_LE(p.Payload.size(), YMSGMaxPayload);
        const std::string part = GetValue(p.Payload, "14");
        ASSERT_FALSE(part.empty());
        // Each part starts on a character, never on a continuation byte.
        EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80);
        joined += part;
    }
    // Joining the parts must give the line back exactly, so a cut may neither drop nor repeat a
    // byte.
    EXPECT_EQ(joined, line);
}

TEST_F(CodecTest, LoginStepsEncode) {
    Record.NextService = 87;
    Protocol.Encode(Record);
    auto sent = Split(Record.WireData);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Service, 87);
    EXPECT_EQ(sent[0].Payload, AddPair("1", "robot"));

    Record.WireData = "kept";
    // Zero means that there is no step to send. Encode must then return without touching WireData.
    Record.NextService = 0;
    Protocol.Encode(Record);
    EXPECT_EQ(Record.WireData, "kept");
}

TEST_F(CodecTest, DecodeMessage) {
    // The raw text keeps its markup, while MessageText has the tags removed. ListParam is split
    // from the cleaned text, where quotes hold "two words" together as one parameter. NextService
    // 6 makes the same record ready to be encoded as the reply.
    Decode(Message("boss", "<b>hi</b> \"two words\""));
    EXPECT_EQ(Record.Kind, mkMessage);
    EXPECT_EQ(Record.UserID, "boss");
    EXPECT_TRUE(Record.Flags & cfOwner);
    EXPECT_EQ(Record.RAWInstantMessage, "<b>hi</b> \"two words\"");
    EXPECT_EQ(Record.MessageText, "hi \"two words\"");
    EXPECT_EQ(Record.ListParam, (TStringList{"hi", "two words"}));
    EXPECT_EQ(Record.NextService, 6);
    EXPECT_EQ(Record.ReceivedHeader.Service, 6);
}

TEST_F(CodecTest, DecodeEdgeCases) {
    // Nineteen bytes are one short of a header. The truncated case keeps 40 bytes: header 20, key
    // 5 with "robot" 10, key 4 with "alice" 10. The sender is therefore known and the text is
    // empty, although the header still announces 31 payload bytes.
    struct Case {
        const char* Name;
        std::string Bytes;
        TContactKind Kind;
        std::string User, Text;
        std::uint16_t Next;
    } cases[] = {
        {"message then unhandled service", Message("alice", "hi") + Packet(99, AddPair("4", "x")),
         mkMessage, "alice", "hi", 6},
        {"two messages keep the last", Message("alice", "one") + Message("bob", "two"), mkMessage,
         "bob", "two", 6},
        {"19 bytes are ignored", Message("alice", "hi").substr(0, 19), mkProtocol, "", "", 0},
        {"not YMSG", "HTTP/1.1 400 Bad Request\r\n\r\n", mkProtocol, "", "", 0},
        {"no key 14, no key 4", Packet(6, AddPair("5", "robot")), mkMessage, "", "", 6},
        {"ids ending in key digits",
         Packet(6, AddPair("5", "robot4") + AddPair("4", "amy14") + AddPair("14", "yo")), mkMessage,
         "amy14", "yo", 6},
        {"truncated payload", Message("alice", "hello").substr(0, 40), mkMessage, "alice", "", 6},
    };
    for (const auto& c : cases) {
        // A new record for each case, so nothing decoded earlier can satisfy a later one. It is
        // given no owner, and a message without a sender must not be taken for the owner's.
        TIMYahooContactInfo r;
        r.ReceivedData = c.Bytes;
        Protocol.Decode(r);
        EXPECT_EQ(r.Kind, c.Kind) << c.Name;
        EXPECT_EQ(r.UserID, c.User) << c.Name;
        EXPECT_EQ(r.RAWInstantMessage, c.Text) << c.Name;
        EXPECT_EQ(r.NextService, c.Next) << c.Name;
        EXPECT_FALSE(r.Flags & cfOwner) << c.Name;
    }
}

TEST_F(CodecTest, DecodeLoginStepsAndBuddyRequests) {
    std::vector<std::string> events;
    auto note = [&](const char* name) {
        // The returned handler outlives the call of note, so name is captured by value; a
        // reference to the parameter would dangle.
        return [&events, name](TIMProtocol&, TIMContactInfo&) { events.push_back(name); };
    };
    Protocol.OnVerified = note("verified");
    Protocol.OnAuthenticate = note("authenticate");
    Protocol.OnLogin = note("login");

    // Each reply selects the next request: 76 leads to 87, 87 to 84, and 85 to 6. After 85 the
    // record is addressed to the owner and holds the greeting, but its Kind stays mkProtocol
    // because no user wrote it.
    Decode(Packet(76, ""));
    EXPECT_EQ(Record.NextService, 87);
    Decode(Packet(87, AddPair("1", "robot") + AddPair("94", "challenge")));
    EXPECT_EQ(Record.NextService, 84);
    Decode(Packet(85, ""));
    EXPECT_EQ(Record.NextService, 6);
    EXPECT_EQ(Record.Kind, mkProtocol);
    EXPECT_EQ(Record.UserID, "boss");
    EXPECT_TRUE(Record.Flags & cfOwner);
    EXPECT_EQ(Record.Answers, TStringList{"Vesk Started"});
    EXPECT_EQ(events, (std::vector<std::string>{"verified", "authenticate", "login"}));

    // Only the first login greets the owner.
    Record.Answers.clear();
    Decode(Packet(85, ""));
    EXPECT_TRUE(Record.Answers.empty());

    // Key 4 names the adder; classic servers use key 3 (key 1 being the robot).
    for (const auto& payload :
         {AddPair("4", "carol"),
          AddPair("1", "robot") + AddPair("3", "carol") + AddPair("14", "")}) {
        // Both services report a buddy request and must give the same record. It becomes a message
        // from the adder, so it can be answered like one, and cfNewContact makes Encode add the
        // authorization.
        for (std::uint16_t service : {15, 214}) {
            TIMYahooContactInfo r;
            r.ReceivedData = Packet(service, payload);
            Protocol.Decode(r);
            EXPECT_EQ(r.Kind, mkMessage);
            EXPECT_EQ(r.UserID, "carol");
            EXPECT_TRUE(r.Flags & cfNewContact);
            EXPECT_EQ(r.NextService, 6);
        }
    }
}

TEST_F(CodecTest, EmptyChallengeAndLoggedInElsewhereAreReported) {
    std::vector<std::string> events;
    Protocol.OnAuthenticate = [&](TIMProtocol&, TIMContactInfo&) { events.push_back("auth"); };
    Protocol.OnNoChallenge = [&](TIMProtocol&, TIMContactInfo&) { events.push_back("none"); };
    Protocol.OnElsewhere = [&](TIMProtocol&, TIMContactInfo&) { events.push_back("elsewhere"); };

    // Starting from 87 makes the reset visible; a NextService that was already 0 would prove
    // nothing.
    Record.NextService = 87;
    Decode(Packet(87, AddPair("1", "robot") + AddPair("94", "") + AddPair("13", "1")));
    EXPECT_EQ(Record.NextService, 0);  // nothing to answer with
    std::string logoff;
    AppendPacket(logoff, ysLogoff, {}, {}, 0);
    Decode(logoff);  // an ordinary log-off is no news
    // AppendPacket appends, so without the clear the second Decode would get both log-offs. The
    // two packets differ only in their status.
    logoff.clear();
    AppendPacket(logoff, ysLogoff, {}, {}, YMSGStatusElsewhere);
    Decode(logoff);
    EXPECT_EQ(events, (std::vector<std::string>{"none", "elsewhere"}));
}

TEST(ClassicCodec, EveryHeaderCarriesTheVersionAndNoAuthorizationGoesOut) {
    // Version 10 is the highest that sends no authorization; 15 sends it as service 214. The flag
    // is cleared in both cases, so a request does not stay pending on a classic connection.
    for (std::uint16_t version : {9, 10, 15}) {
        TIMYahooProtocol protocol("secret", version);
        TIMYahooContactInfo r;
        protocol.Connect(r);
        protocol.Encode(r);
        ASSERT_EQ(r.WireData.size(), 20u);
        EXPECT_EQ(ParseHeader(r.WireData).Version, version);
        EXPECT_EQ(ParseHeader(protocol.Ping("abc")).Version, version);

        r.NextService = 6;
        r.RobotID = "robot";
        r.UserID = "carol";
        r.Answers = {"hi"};
        r.Flags = cfNewContact;
        r.WireData.clear();
        protocol.Encode(r);
        std::vector<std::uint16_t> services;
        for (const auto& p : Split(r.WireData)) services.push_back(p.Service);
        const std::vector<std::uint16_t> want =
            version > 10 ? std::vector<std::uint16_t>{6, 214} : std::vector<std::uint16_t>{6};
        EXPECT_EQ(services, want) << version;
        EXPECT_FALSE(r.Flags & cfNewContact);
    }
    // Version 0 means none was chosen and gives the default.
    EXPECT_EQ(TIMYahooProtocol("secret", 0).Version(), YMSGVersion);

    // Never an authorization without a user.
    TIMYahooProtocol protocol("secret");
    TIMYahooContactInfo r;
    r.NextService = 6;
    r.Flags = cfNewContact;
    protocol.Encode(r);
    EXPECT_TRUE(r.WireData.empty());
}

TEST(YmsgWire, SplitMessagesGivesOnePacketPerMessage) {
    // One message as it stands in an offline batch, where keys 31 and 32 open each group.
    auto group = [](const std::string& from, const std::string& text) {
        return AddPair("31", "6") + AddPair("32", "6") + AddPair("4", from) +
               AddPair("5", "robot") + AddPair("14", text) + AddPair("15", "1700000000") +
               AddPair("97", "1");
    };
    struct TCase {
        const char* Name;
        std::string Payload;
        std::vector<std::pair<std::string, std::string>> Want;  // sender, text
    };
    const std::vector<TCase> cases = {
        {"one message",
         AddPair("5", "robot") + AddPair("4", "ann") + AddPair("14", "hi"),
         {{"ann", "hi"}}},
        {"offline batch",
         group("ann", "one") + group("bob", "two") + group("ann", "three"),
         {{"ann", "one"}, {"bob", "two"}, {"ann", "three"}}},
        {"groups without key 31, common pairs first",
         AddPair("5", "robot") + AddPair("4", "ann") + AddPair("14", "a") + AddPair("4", "bob") +
             AddPair("14", "b"),
         {{"ann", "a"}, {"bob", "b"}}},
    };
    for (const auto& c : cases) {
        std::string packet;
        // Status 5 is set so that the loop can check that each part keeps it. The length, in
        // contrast, must be worked out anew for each part.
        AppendPacket(packet, ysMessage, {1, 2, 3, 4}, c.Payload, 5, 0);
        const auto parts = SplitMessages(packet);
        ASSERT_EQ(parts.size(), c.Want.size()) << c.Name;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const TYMSGHeader h = ParseHeader(parts[i]);
            EXPECT_EQ(h.Length + YMSGHeaderSize, parts[i].size()) << c.Name;
            EXPECT_EQ(h.Status, 5u);
            const std::string_view payload = std::string_view(parts[i]).substr(YMSGHeaderSize);
            EXPECT_EQ(GetValue(payload, "4"), c.Want[i].first) << c.Name << " " << i;
            EXPECT_EQ(GetValue(payload, "14"), c.Want[i].second) << c.Name << " " << i;
            // In the last case key 5 stands only once, before the first sender. A second key 4
            // starts the next message there, and the common pair has to be copied into both parts.
            EXPECT_EQ(GetValue(payload, "5"), "robot") << c.Name << " " << i;
        }
    }
    // Other services pass whole.
    const std::string ping = Packet(ysPing, AddPair("4", "a") + AddPair("4", "b"));
    // Key 4 appears twice here as well, yet only message packets are divided.
    EXPECT_EQ(SplitMessages(ping), std::vector<std::string>{ping});
}

TEST(Framer, SplitReadsAreBufferedAndEachPacketComesOnce) {
    const std::string a = Message("alice", "one");
    const std::string b = Message("bob", "two");
    const std::string stream = a + b;

    // Every way to cut the stream in two reads yields both packets, whole and in order.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // A new framer for each cut, so no state carries over. The first and last cuts feed an
        // empty read, which must change nothing. Next is called until it says no, because one read
        // can complete more than one packet.
        TYMSGFramer framer;
        std::vector<std::string> got;
        std::string p;
        framer.Feed(stream.substr(0, cut));
        while (framer.Next(p)) got.push_back(p);
        framer.Feed(stream.substr(cut));
        while (framer.Next(p)) got.push_back(p);
        ASSERT_EQ(got, (std::vector<std::string>{a, b})) << cut;
        EXPECT_EQ(framer.Buffered(), 0u);
    }

    // Byte by byte.
    TYMSGFramer framer;
    std::vector<std::string> got;
    std::string p;
    for (char c : stream) {
        framer.Feed(std::string_view(&c, 1));
        while (framer.Next(p)) got.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, b}));
}

TEST(Framer, SkipsBytesThatAreNotYmsg) {
    const std::string a = Message("alice", "one");
    TYMSGFramer framer;
    std::string p;
    framer.Feed("garbage YM");  // a partial magic at the end is kept
    EXPECT_FALSE(framer.Next(p));
    EXPECT_EQ(framer.Buffered(), 2u);
    // The kept "YM" and the new "xx" make four bytes that are no magic, so they are dropped and
    // the packet behind them is found. "tail" cannot begin a magic and is skipped at the next
    // call.
    framer.Feed("xx" + a + "tail");
    ASSERT_TRUE(framer.Next(p));
    EXPECT_EQ(p, a);
    EXPECT_FALSE(framer.Next(p));
    EXPECT_EQ(framer.Skipped(), 8u + 4u + 4u);  // "garbage ", "YMxx", "tail"
    EXPECT_EQ(framer.Buffered(), 0u);

    // Twenty-five bytes are a whole header and five payload bytes, so the packet has to wait.
    // Reset drops it, and later bytes are not joined to the old half.
    framer.Feed(a.substr(0, 25));
    EXPECT_FALSE(framer.Next(p));
    framer.Reset();
    EXPECT_EQ(framer.Buffered(), 0u);
}

// A refused login is reported with its code, whether the server says it in service 84 or in the
// login reply, and never counts as a login; a plain login reply still logs in.
TEST_F(CodecTest, RefusedLoginsAreReportedWithTheirCode) {
    struct TCase {
        std::uint16_t Service;
        std::string Payload;
        std::uint32_t Status;
        const char* Code;  // nullptr: a login
        std::uint8_t State;
    };
    // Key 66 carries the code. An unknown code such as 99 gives asRefused, and so does a login
    // reply whose status alone says no, with an empty code. Code 0 is a success. In the first case
    // the code decides, although the status is the one a log-off elsewhere has.
    const TCase cases[] = {
        {ysAuthResponse, AddPair("66", "13") + AddPair("1", "robot"), YMSGStatusElsewhere, "13",
         asBadPassword},
        {ysAuthResponse, AddPair("66", "14"), 0, "14", asLocked},
        {ysAuthResponse, AddPair("66", "3"), 0, "3", asUnknownId},
        {ysLogin, AddPair("66", "13"), 0, "13", asBadPassword},
        {ysLogin, AddPair("1", "robot"), YMSGStatusElsewhere, "", asRefused},
        {ysLogin, AddPair("66", "99"), 0, "99", asRefused},
        {ysLogin, AddPair("0", "robot") + AddPair("1", "robot"), 0, nullptr, asLogin},
        {ysLogin, AddPair("66", "0") + AddPair("1", "robot"), 0, nullptr, asLogin},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Payload);
        std::vector<std::string> events;
        // events lives for one round only and the handlers hold a reference to it, so both must be
        // set again in each round.
        Protocol.OnLogin = [&](TIMProtocol&, TIMContactInfo&) { events.push_back("login"); };
        Protocol.OnRefused = [&](TIMProtocol&, TIMContactInfo&) {
            events.push_back("refused " + Protocol.RefusalCode());
        };
        // Set to a step that would send something, so that the 0 expected after a refusal can only
        // come from Decode.
        Record.NextService = ysAuthResponse;
        std::string bytes;
        AppendPacket(bytes, c.Service, {}, c.Payload, c.Status);
        Decode(bytes);
        if (!c.Code) {
            EXPECT_EQ(events, std::vector<std::string>{"login"});
            continue;
        }
        EXPECT_EQ(events, std::vector<std::string>{std::string("refused ") + c.Code});
        EXPECT_EQ(Record.NextService, 0);  // nothing is sent for it
        EXPECT_EQ(RefusalState(c.Code), c.State);
    }
    EXPECT_EQ(StateWords(asBadPassword), "Wrong password");
    EXPECT_EQ(StateText(asBadPassword), "9");  // the grid shows the code
}

// A buddy request's text is logged with who sent it, or that there was none.
TEST(BuddyRequest, TheRequestersTextIsLogged) {
    // Declared before the protocol that writes to it, so it is destroyed after it.
    test::TCaptureLog log;
    TIMYahooProtocol protocol("secret", YMSGVersion, log);
    TIMYahooContactInfo record;
    record.RobotID = "robot";
    // The same record serves both rounds, so the second also shows that the first text is not
    // carried over when the new one is empty.
    for (const std::string& text : {std::string("hi, add me\r\nplease"), std::string()}) {
        record.ReceivedData = Packet(
            ysBuddyAdded, AddPair("1", "robot") + AddPair("4", "carol") + AddPair("14", text));
        protocol.Decode(record);
    }
    EXPECT_EQ(
        log.Count("New Contact is Exist: carol asks robot robot, saying \"hi, add me\r\nplease\""),
        1)
        << log.Text();
    EXPECT_EQ(log.Count("New Contact is Exist: carol asks robot robot (no text)"), 1) << log.Text();
}
