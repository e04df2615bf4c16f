/*
 * Gives new and recycled message records their starting values, including a process-wide handle
 * held in an atomic so any thread can read it.
 */
#include "core/f_IMContactInfo.hpp"

#include <atomic>

namespace vesk {
namespace {
std::atomic<std::int32_t> applicationHandle{0};
}

void SetApplicationHandle(std::int32_t handle) {
    applicationHandle = handle;
}
std::int32_t ApplicationHandle() {
    return applicationHandle;
}

TIMContactInfo::TIMContactInfo() {
    HWNDApp = applicationHandle;
}

// A field left out here would carry one message's data into the next; zeroing InFlightKey also
// keeps the packet's destructor from reporting it.
void TIMContactInfo::Recycle() {
    UserID.clear();
    HWNDApp = applicationHandle;
    ListParam.clear();
    RobotID.clear();
    RAWInstantMessage.clear();
    MessageText.clear();
    Introduce = TIntroduce::None;
    Owner.clear();
    Provider = 0;
    Flags = 0;
    Time = 0;
    Status.clear();
    Answers.clear();
    DoNotSend = false;
    IsAlice = false;
    ReceivedData.clear();
    UserInfo.reset();
    UserKey.clear();
    WireData.clear();
    Kind = mkProtocol;
    AnswerIndex = 0;
    OwnerSend = false;
    InFlightKey = 0;
}

}  // namespace vesk
