#pragma once

#include <functional>
#include <string>

#include "core/f_IMContactInfo.hpp"

namespace vesk {

class TIMProtocol;

// A protocol event: the protocol object and the record being handled.
using TIMProtocolEvent = std::function<void(TIMProtocol&, TIMContactInfo&)>;

// A messenger protocol: turns received bytes into records and records into bytes to send.
// It keeps no socket and no queue; the connection owns one object and reacts to its events.
class TIMProtocol {
  public:
    virtual ~TIMProtocol() = default;

    // Prepares the record for the first login step.
    virtual void Connect(TIMContactInfo& record) = 0;
    // Fills the record's WireData with the bytes of its current answer line / login step.
    virtual void Encode(TIMContactInfo& record) = 0;
    // Parses the record's ReceivedData (one whole packet) into the record.
    virtual void Decode(TIMContactInfo& record) = 0;
    // The bytes of one keep-alive packet for the robot.
    virtual std::string Ping(const std::string& robotId) = 0;

    // Events; an empty one is skipped.
    TIMProtocolEvent OnConnect;       // fired by Connect
    TIMProtocolEvent OnVerified;      // the server answered the verify step
    TIMProtocolEvent OnAuthenticate;  // the server sent the challenge
    TIMProtocolEvent OnLogin;         // the login is complete

  protected:
    void Fire(const TIMProtocolEvent& event, TIMContactInfo& record) {
        if (event) event(*this, record);
    }
};

}  // namespace vesk
