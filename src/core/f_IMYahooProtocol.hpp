#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/YmsgWire.hpp"
#include "core/f_IMAccount.hpp"
#include "core/f_IMProtocol.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// The session bytes written into every header a robot sends.
inline constexpr std::array<std::uint8_t, 4> YMSGRobotSession{0x5C, 0x21, 0xE6, 0x3A};

// The status payload for a status text ("#brb" table codes, "[busy]", "[idle]"); empty for an
// empty text.
std::string StatusPayload(const std::string& status);

// False for a decoded record that nothing on its road would use: a packet the robot does not
// handle (no message, no login step, nothing to send back). Such records are dropped before they
// are queued, so a server cannot fill the memory with packets of services nobody reads.
bool NeedsDispatch(const TIMContactInfo& record);

// The account state of a login refusal by its key 66: "13" a wrong password, "14" a locked
// account, "3" an id the server does not know, anything else asRefused.
std::uint8_t RefusalState(std::string_view code);

// The YMSG codec of one robot connection. Records given to it must be TIMYahooContactInfo
// (others are left untouched).
class TIMYahooProtocol : public TIMProtocol {
  public:
    // version: the protocol version written into every header; 0 means YMSGVersion. log: where
    // the login steps and the answers sent are told.
    explicit TIMYahooProtocol(std::string password, std::uint16_t version = YMSGVersion,
                              TLogSink& log = NullLog());

    void Connect(TIMContactInfo& record) override;
    void Encode(TIMContactInfo& record) override;
    void Decode(TIMContactInfo& record) override;
    std::string Ping(const std::string& robotId) override;

    // Fills the record's SendHeader (its service set by the caller first; Length = the payload's
    // length, session = ours) and returns it followed by payload. Over 65535 bytes of payload
    // raise std::length_error.
    std::string BuildPacket(TIMYahooContactInfo& record, std::string_view payload) const;
    // The same, appended to out.
    void AppendBuilt(std::string& out, TIMYahooContactInfo& record, std::string_view payload) const;

    const std::array<std::uint8_t, 4>& Session() const { return FSession; }
    std::uint16_t Version() const { return FVersion; }
    // Classic servers (version 10 or lower) drop the connection on services they do not know.
    bool Classic() const { return FVersion <= YMSGClassicVersion; }

    // The server sent a challenge without a challenge text: it wants another protocol version.
    // Nothing is sent for such a record.
    TIMProtocolEvent OnNoChallenge;
    // The server says this id has logged in elsewhere (service 2, status 0xFFFFFFFF).
    TIMProtocolEvent OnElsewhere;
    // The server refused the login: service 84 from the server, or a login reply (85) with a
    // refusal code or a failed status. RefusalCode() is its key 66. Nothing is sent for it.
    TIMProtocolEvent OnRefused;
    const std::string& RefusalCode() const { return FRefusalCode; }

    // The login component to load (the home's YMSG12ENCRYPT.so); until it is set no challenge
    // is answered.
    void SetEncryptLibrary(std::string path) { FEncryptLibrary = std::move(path); }
    const std::string& EncryptLibrary() const { return FEncryptLibrary; }

  private:
    void EncodeMessage(TIMYahooContactInfo& record);
    void EncodeAuthResponse(TIMYahooContactInfo& record);

    std::string Scratch;  // a message's payload while it is encoded
    std::string LogLine;  // the log line of an answer
    TRobotMeter Answers;
    std::array<std::uint8_t, 4> FSession{};
    std::string FPassword;
    std::string FEncryptLibrary;
    std::string FRefusalCode;
    std::uint16_t FVersion = YMSGVersion;
    TLogSink& Log;
    bool Logging;           // a real log: the answers' log line is worth building
    bool FGreeted = false;  // the owner's greeting goes out with the first login only
};

}  // namespace vesk
