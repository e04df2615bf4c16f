#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/f_IMContactInfo.hpp"
#include "storage/DateTime.hpp"

namespace vesk {

// One user in memory. Field names are the Users columns they are stored in.
struct TIMNode {
    // Shared with every record of this user still on its way, so the chat engine can write
    // predicates after the node is gone.
    TUserInfoPtr AliceInfo = std::make_shared<TUserInfo>();
    TStringList VeskInfo;
    std::string UserName;
    std::int32_t Level = 0;
    std::uint8_t Provider = 0;
    TDateTime FirstEnter = 0;
    TDateTime FirstSession = 0;
    TDateTime LastSession = 0;
    std::int32_t LastDuration = 0;
    std::int32_t TotalDuration = 0;
    std::int32_t TotalBlockMessageNo = 0;
    std::int32_t LastMessageNo = 0;
    std::int32_t TotalMessageNo = 0;
    double Rank = 0;
    // Changed since it was last handed to the saver.
    bool Dirty = true;
};

}  // namespace vesk
