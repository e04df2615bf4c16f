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

}  // namespace vesk
