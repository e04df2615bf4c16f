/*
 * Translates between YMSG packets and records for one robot's connection, without touching a
 * socket. NextService in the record drives the login: Connect sets it to the verify step, Encode
 * builds the packet it names, and Decode reads the server's reply and sets the next step, until a
 * login reply turns the record into an outgoing message. From then on Decode fills records from
 * messages and Encode sends their answer lines, status and contact authorizations. The session,
 * the refusal code and some scratch buffers live in the protocol object between calls, so one
 * object must not be used by two threads at once.
 */
#include "core/f_IMYahooProtocol.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/f_LoadDLL.hpp"
#include "storage/Metrics.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

struct TStatusCode {
    std::string_view Text;
    int Code;
};

// What a decoded message keeps of its packet buffer for the record's next packet.
constexpr std::size_t kKeptReceiveBytes = 512;

// Every Text is four characters long; StatusPayload relies on that when it looks only at statuses
// of size 4.
constexpr TStatusCode StatusCodes[] = {
    {"#ava", 0}, {"#brb", 1}, {"#bsy", 2}, {"#nah", 3}, {"#nmd", 4},  {"#nio", 5},
    {"#otp", 6}, {"#ova", 7}, {"#otl", 8}, {"#sto", 9}, {"#inv", 12}, {"#idl", 999},
};

// Cuts out the first occurrence wherever it stands and tells whether there was one. Blanks around
// it stay: "Lunch [busy]" becomes "Lunch ".
bool DeleteFirst(std::string& s, std::string_view what) {
    const auto at = s.find(what);
    if (at == std::string::npos) return false;
    s.erase(at, what.size());
    return true;
}

// Null for a record of another kind; callers then leave the Yahoo part undone.
TIMYahooContactInfo* AsYahoo(TIMContactInfo& record) {
    return dynamic_cast<TIMYahooContactInfo*>(&record);
}

// Without the test for an empty id, a record with neither sender nor owner would count as the
// owner's. The flag is only set here, never cleared.
void MarkOwner(TIMYahooContactInfo& r) {
    if (!r.UserID.empty() && r.UserID == r.Owner) r.Flags |= cfOwner;
}

// Taking the array by reference keeps its size, so the scan stops at its end even if no
// terminating zero was written.
std::string OutputText(const char (&buffer)[YMSG12OutputSize]) {
    return std::string(TrimControl(std::string_view(buffer, strnlen(buffer, sizeof buffer))));
}

}  // namespace

// Builds either a coded or a free-text status. "#brb" gives the pairs 10=1, 47=1; "Lunch[busy]"
// gives 10=99, 19=Lunch, 47=1; "[idle]" alone gives 10=99, 19=Idle, 47=2. With both marks the idle
// one wins, being looked at last. A code followed by more text, such as "#brb now", goes out as
// free text.
std::string StatusPayload(const std::string& status) {
    if (status.empty()) return {};
    std::string s = status;
    int code = -1;
    if (s.size() == 4)
        for (const auto& row : StatusCodes)
            if (s.starts_with(row.Text)) {
                code = row.Code;
                break;
            }
    std::string busy = "0";
    if (DeleteFirst(s, "[busy]")) {
        busy = "1";
        if (s.empty()) s = "Busy";
    }
    if (DeleteFirst(s, "[idle]")) {
        busy = "2";
        if (s.empty()) s = "Idle";
    }
    std::string payload;
    if (code < 0) {
        // A text too long for one packet is cut rather than never sent.
        const std::size_t room = YMSGMaxPayload - 21;  // pairs 10=99, 19, 47=flag
        // The 21 bytes are 8 for the pair 10=99, 6 for key 19 with its separators and 7 for the
        // pair 47, each separator taking two bytes.
        s.resize(Utf8Cut(s, room));
        AppendPair(payload, "10", "99");
        AppendPair(payload, "19", s);
        AppendPair(payload, "47", busy);
    } else {
        AppendPair(payload, "10", std::to_string(code));
        AppendPair(payload, "47", "1");
    }
    return payload;
}

// Any code not listed, the empty one included, becomes asRefused. That matters because Decode can
// report a refused login that carried no code.
std::uint8_t RefusalState(std::string_view code) {
    if (code == "13") return asBadPassword;
    if (code == "14") return asLocked;
    if (code == "3") return asUnknownId;
    return asRefused;
}

// False means the record has nothing left to do: a protocol record without answers, status or next
// step. A refused login ends that way, and so does a fresh record after a packet whose service
// Decode does not handle.
bool NeedsDispatch(const TIMContactInfo& record) {
    if (record.Kind != mkProtocol || !record.Answers.empty() || !record.Status.empty()) return true;
    const auto* yahoo = dynamic_cast<const TIMYahooContactInfo*>(&record);
    return yahoo && yahoo->NextService != 0;
}

// Version 0 stands for the default. Logging is found by comparing addresses with the shared null
// log, so EncodeMessage can skip building texts nobody would read.
TIMYahooProtocol::TIMYahooProtocol(std::string password, std::uint16_t version, TLogSink& log)
    : FPassword(std::move(password)),
      FVersion(version == 0 ? YMSGVersion : version),
      Log(log),
      Logging(&log != &NullLog()) {}

std::string TIMYahooProtocol::BuildPacket(TIMYahooContactInfo& record,
                                          std::string_view payload) const {
    std::string out;
    AppendBuilt(out, record, payload);
    return out;
}

// Fills every header field except Service, which the caller must have set in SendHeader. It
// appends, so several packets can be lined up in one buffer.
void TIMYahooProtocol::AppendBuilt(std::string& out, TIMYahooContactInfo& record,
                                   std::string_view payload) const {
    // Tested before anything is written, so a throw leaves out as it was, and before the size is
    // narrowed to the 16-bit Length field.
    if (payload.size() > YMSGMaxPayload)
        throw std::length_error("YMSG payload of " + std::to_string(payload.size()) +
                                " bytes does not fit one packet");
    TYMSGHeader& h = record.SendHeader;
    std::memcpy(h.Magic.data(), YMSGMagic.data(), 4);
    h.Version = FVersion;
    h.Vendor = 0;
    h.Length = static_cast<std::uint16_t>(payload.size());
    h.Status = 0;
    h.Session = FSession;
    out.reserve(out.size() + YMSGHeaderSize + payload.size());
    AppendHeader(out, h);
    out.append(payload);
}

// Starts a login afresh with the initial session. The event fires before NextService is set, so a
// handler cannot change the first step.
void TIMYahooProtocol::Connect(TIMContactInfo& record) {
    FSession = YMSGRobotSession;
    Fire(OnConnect, record);
    Log.Log("Connect to Yahoo");
    if (auto* r = AsYahoo(record)) r->NextService = ysVerify;
    record.Kind = mkProtocol;
}

// Needs no record, so a keep-alive can be built without disturbing a record on its way.
std::string TIMYahooProtocol::Ping(const std::string& robotId) {
    std::string out;
    AppendPacket(out, ysPing, FSession, AddPair("109", robotId), 0, FVersion);
    Log.Log("Ping Yahoo Messenger! ...");
    return out;
}

void TIMYahooProtocol::Encode(TIMContactInfo& record) {
    auto* r = AsYahoo(record);
    if (!r) return;
    // BuildPacket does not set the service, so it is put into the header first; EncodeMessage
    // changes it later for its extra packets.
    r->SendHeader.Service = r->NextService;
    switch (r->NextService) {
        case ysMessage:
            EncodeMessage(*r);
            break;
        case ysVerify:
            r->WireData = BuildPacket(*r, {});
            break;
        case ysAuthResponse:
            EncodeAuthResponse(*r);
            break;
        case ysAuth:
            r->WireData = BuildPacket(*r, AddPair("1", r->RobotID));
            break;
        default:
            break;
    }
}

// Puts up to three things into WireData, in this order: the answer line at AnswerIndex, a status
// change and a contact authorization. The status and the contact flag are cleared once handled, so
// encoding the record again for its next line does not repeat them.
void TIMYahooProtocol::EncodeMessage(TIMYahooContactInfo& r) {
    if (r.DoNotSend) return;
    r.WireData.clear();

    // An index out of range or an empty line sends no message, but the status and the
    // authorization below still go out.
    if (r.AnswerIndex >= 0 && static_cast<std::size_t>(r.AnswerIndex) < r.Answers.size() &&
        !r.Answers[r.AnswerIndex].empty()) {
        const std::string& line = r.Answers[r.AnswerIndex];
        // The whole answer once, with its first line that goes out.
        const bool first = std::all_of(r.Answers.begin(), r.Answers.begin() + r.AnswerIndex,
                                       [](const std::string& a) { return a.empty(); });
        // This Answers is the protocol's own member; the lines are in r.Answers. With the lines
        // "", "Hi", "Bye", index 1 counts as first and index 2 does not, so an answer is counted
        // and logged once however many lines it has.
        if (first) Answers.Answered(r.RobotID);
        if (Logging && first) {
            // Built in one buffer kept from line to line.
            std::string& text = LogLine;
            text.assign("[Robot: ").append(r.RobotID);
            if (r.OwnerSend)
                text.append("] [To: ")
                    .append(r.UserID)
                    .append("] [Sent for the owner ")
                    .append(r.Owner);
            else
                text.append("] [User: ")
                    .append(r.UserID)
                    .append("] [Receive: ")
                    .append(r.MessageText);
            text.append("] [Send:");
            // Each answer ends with a line break, shown as the log shows one.
            for (const std::string& answer : r.Answers) {
                AppendOneLogLine(text, answer);
                text.append("\\n");
            }
            Log.Log(text, TLogSeverity::Conversation);
        }
        std::string& payload = Scratch;  // keeps its capacity from message to message
        payload.clear();
        AppendPair(payload, "1", r.RobotID);
        AppendPair(payload, "5", r.UserID);
        AppendPair(payload, "97", "1");
        // The pairs up to here are the same in every piece; the loop cuts the payload back to this
        // length and adds the next text.
        const std::size_t head = payload.size();
        // A line too long for one packet goes out as several messages, cut between characters.
        const std::size_t fixed = head + 2 + 4;
        // Leaves at least 5 bytes of room, enough for the longest UTF-8 character, so the loop
        // below moves on with each cut. It also keeps the subtraction for room from wrapping
        // around.
        if (fixed >= YMSGMaxPayload - 4)
            throw std::length_error("YMSG message header pairs do not fit one packet");
        // fixed adds key 14 (2 bytes) and its two separators (4) to the head: a head of 40 bytes
        // makes 46, and the text may fill the rest of the payload.
        const std::size_t room = YMSGMaxPayload - fixed;
        std::string_view rest = line;
        while (!rest.empty()) {
            const std::size_t n = Utf8Cut(rest, room);
            payload.resize(head);
            AppendPair(payload, "14", rest.substr(0, n));
            AppendBuilt(r.WireData, r, payload);
            rest.remove_prefix(n);
        }
    }

    if (!r.Status.empty()) {
        const std::string payload = StatusPayload(r.Status);
        if (!payload.empty()) {
            // The message packets have already copied the header into WireData, so reusing
            // SendHeader does not alter them.
            r.SendHeader.Service = ysStatus;
            r.WireData += BuildPacket(r, payload);
            r.Status.clear();
        }
    }

    if (r.Flags & cfNewContact) {
        // Cleared before the test for classic servers, so the request is done with there too.
        r.Flags &= static_cast<std::uint8_t>(~cfNewContact);
        // Classic servers need no authorization and drop a client that sends one.
        if (Classic() || r.UserID.empty()) return;
        Log.Log(" Send New Contact");
        r.SendHeader.Service = ysBuddyAuthorize;
        std::string payload;
        AppendPair(payload, "1", r.RobotID);
        AppendPair(payload, "5", r.UserID);
        AppendPair(payload, "13", "1");
        AppendPair(payload, "334", "0");
        r.WireData += BuildPacket(r, payload);
    }
}

// Lets the login component work out the two replies to the server's challenge and sends them under
// keys 6 and 96. It reads the challenge from ReceivedData, which Decode therefore leaves in place
// for protocol records. Each failure returns before WireData is set.
void TIMYahooProtocol::EncodeAuthResponse(TIMYahooContactInfo& r) {
    if (FEncryptLibrary.empty()) {
        Log.Log("Login encryption: no login component is set", TLogSeverity::Error);
        return;
    }
    // The function pointer belongs to the loaded component, so component has to stay in scope
    // until the call is over.
    TLoadDll component(FEncryptLibrary);
    auto entry = reinterpret_cast<TYMSG12Encrypt>(component.GetProc(YMSG12EncryptName));
    if (!entry) return;

    std::string_view challengePayload = r.ReceivedData;
    // Accepts the challenge with or without its packet header; the magic tells which it is.
    if (challengePayload.size() >= YMSGHeaderSize && challengePayload.starts_with(YMSGMagic))
        challengePayload.remove_prefix(YMSGHeaderSize);
    const std::string user = GetValue(challengePayload, "1");
    const std::string challenge = GetValue(challengePayload, "94");
    // Zero-filled, so a component that writes nothing yields two empty texts, which are reported
    // below as a failure. One non-empty text is enough to go on.
    char first[YMSG12OutputSize] = {};
    char second[YMSG12OutputSize] = {};
    entry(user.c_str(), FPassword.c_str(), challenge.c_str(), first, second, 1);
    const std::string one = OutputText(first);
    const std::string two = OutputText(second);
    if (one.empty() && two.empty()) {
        Log.Log("Login encryption cannot answer this challenge", TLogSeverity::Error);
        return;
    }
    std::string payload;
    AppendPair(payload, "6", one);
    AppendPair(payload, "96", two);
    AppendPair(payload, "0", user);
    AppendPair(payload, "2", "1");
    AppendPair(payload, "1", user);
    AppendPair(payload, "135", "5, 6, 0, 1344");
    AppendPair(payload, "148", "-210");
    r.WireData = BuildPacket(r, payload);
}

// Walks through the packets in ReceivedData, all written to the same record, and leaves in
// NextService what Encode has to send. In the login steps the event fires before NextService is
// set, so a handler's own value there would be overwritten.
void TIMYahooProtocol::Decode(TIMContactInfo& record) {
    record.Kind = mkProtocol;
    auto* r = AsYahoo(record);
    if (!r) return;
    // The packet and payload views point into ReceivedData, so it must not change before the loop
    // has ended; this is why its memory is released only at the bottom.
    const std::string_view buffer = r->ReceivedData;
    std::size_t at = 0;
    while (buffer.size() - at >= YMSGHeaderSize) {
        const std::string_view packet = buffer.substr(at);
        r->ReceivedHeader = ParseHeader(packet);
        const std::uint16_t length = r->ReceivedHeader.Length;
        const std::string_view payload = packet.substr(YMSGHeaderSize, length);
        // Leaves the whole loop, not just this packet: without the magic there is no telling where
        // the next packet begins.
        if (std::string_view(r->ReceivedHeader.Magic.data(), 4) != YMSGMagic) break;
        switch (r->ReceivedHeader.Service) {
            case ysMessage: {
                r->Kind = mkMessage;
                // The sender and the text in one pass, the first of each as ValueOf finds it.
                std::optional<std::string_view> from, text;
                ForEachPair(payload, [&](std::string_view key, std::string_view value) {
                    if (!from && key == "4")
                        from = value;
                    else if (!text && key == "14")
                        text = value;
                });
                r->UserID.assign(from.value_or(std::string_view{}));
                MarkOwner(*r);
                r->SetMessage(text.value_or(std::string_view{}));
                // Whatever answers the record gets will go back to the sender as instant messages.
                r->NextService = ysMessage;
                break;
            }
            case ysBuddyAdded:
            case ysBuddyAuthorize:
                r->Kind = mkMessage;
                // Classic servers name the adder in key 3 (key 1 is the robot).
                r->UserID = GetValue(payload, "4");
                if (r->UserID.empty()) r->UserID = GetValue(payload, "3");
                r->NextService = ysMessage;
                // Makes EncodeMessage add the authorization, after any answer line for the new
                // contact.
                r->Flags |= cfNewContact;
                // Who asks, and what they wrote with the request (a greeting, or spam).
                {
                    const std::string_view text = ValueOf(payload, "14");
                    Log.Log("New Contact is Exist: " + r->UserID + " asks robot " + r->RobotID +
                            (text.empty() ? std::string(" (no text)")
                                          : ", saying \"" + std::string(text) + "\""));
                }
                break;
            case ysVerify:
                Log.Log("Verified Robot [" + r->RobotID + "]");
                Fire(OnVerified, record);
                r->NextService = ysAuth;
                break;
            case ysAuth:
                // Without a challenge there is nothing to answer, so NextService 0 ends the login
                // here.
                if (GetValue(payload, "94").empty()) {
                    Fire(OnNoChallenge, record);
                    r->NextService = 0;
                    break;
                }
                Log.Log("Authenticating ...");
                Fire(OnAuthenticate, record);
                r->NextService = ysAuthResponse;
                break;
            case ysLogoff:
                // A logoff with any other status is passed over.
                if (r->ReceivedHeader.Status == YMSGStatusElsewhere) Fire(OnElsewhere, record);
                break;
            case ysAuthResponse:
                // From the server only as a refusal.
                FRefusalCode = GetValue(payload, "66");
                Fire(OnRefused, record);
                r->NextService = 0;
                break;
            case ysLogin:
                // Refused if the status says so or if key 66 holds anything but "0"; a reply
                // without key 66 and with another status is a success.
                if (const std::string code = GetValue(payload, "66");
                    r->ReceivedHeader.Status == YMSGStatusElsewhere ||
                    (!code.empty() && code != "0")) {
                    FRefusalCode = code;
                    Fire(OnRefused, record);
                    r->NextService = 0;
                    break;
                }
                Fire(OnLogin, record);
                Log.Log("Welcome Yahoo Messenger! ...");
                Metrics().Login("ok");
                r->Kind = mkProtocol;
                // Addresses the record to the owner, so the greeting goes to them. NextService
                // then makes NeedsDispatch true, although the record is still a protocol one.
                r->UserID = r->Owner;
                MarkOwner(*r);
                // Greets once in the life of this object, so a robot that logs in again does not
                // repeat it.
                if (!FGreeted) r->Answers = {"Vesk Started"};
                FGreeted = true;
                r->NextService = ysMessage;
                break;
            default:
                break;
        }
        // Capped at what is left, so at never passes the end and the subtraction in the loop
        // condition cannot wrap. A header announcing 100 bytes with only 30 present moves on by
        // 50, not 120, and the loop ends.
        at += std::min<std::size_t>(YMSGHeaderSize + length, buffer.size() - at);
    }
    // A message waiting in a queue keeps only its decoded texts, not the packet's bytes too; a
    // small buffer stays for the record's next use.
    if (r->Kind == mkMessage) {
        // clear() would keep the capacity, so a large buffer is swapped with an empty string,
        // which frees it.
        if (r->ReceivedData.capacity() > kKeptReceiveBytes)
            std::string().swap(r->ReceivedData);
        else
            r->ReceivedData.clear();
    }
}

}  // namespace vesk
