#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/f_VeskDefines.hpp"

namespace vesk {

// A user's predicate lines ("name=value", AIML predicates as "name[index]=value"). Shared by the
// user watcher's entry for the user and every record in flight for that user; take Lock for every
// read and write.
struct TUserInfo {
    std::mutex Lock;
    TStringList Lines;
};
using TUserInfoPtr = std::shared_ptr<TUserInfo>;

// Record kinds. Any other value is a record nobody makes; the dispatcher drops it.
enum class TContactKind : std::uint8_t {
    Protocol = 0,  // passes the dispatcher untouched
    Message = 1,   // processed as a user message
};
inline constexpr TContactKind mkProtocol = TContactKind::Protocol;
inline constexpr TContactKind mkMessage = TContactKind::Message;

// The message record that travels between threads.
class TIMContactInfo : public TVeskVariables {
  public:
    TIMContactInfo();
    virtual ~TIMContactInfo() = default;
    TIMContactInfo(const TIMContactInfo&) = delete;
    TIMContactInfo& operator=(const TIMContactInfo&) = delete;

    // Back to what a new record holds, keeping the capacity of its texts and lists, for a
    // record taken again from a pool.
    virtual void Recycle();

    std::string ReceivedData;  // the bytes of the received packet(s); empty otherwise
    TUserInfoPtr UserInfo;     // the sender's predicates; null until the watcher sets it
    std::string UserKey;       // UserID case-folded, as the watcher keys users; empty until it
    std::string WireData;      // the encoded bytes of the current answer line
    TContactKind Kind = mkProtocol;
    std::int32_t AnswerIndex = 0;
    bool OwnerSend = false;  // /send: the robot writes to UserID for its owner
    // The sender's key in its connection's count of records on their way; 0: not counted.
    std::uint64_t InFlightKey = 0;
};

// The handle of the host's main window, copied into every record; 0 when there is none.
void SetApplicationHandle(std::int32_t handle);
std::int32_t ApplicationHandle();

}  // namespace vesk
