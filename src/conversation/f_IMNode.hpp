#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "storage/DateTime.hpp"

namespace vesk {

// How fast one user and one robot answer each other, over a window of a minute.
struct TIMExchange {
    std::string RobotID;
    TDateTime WindowStart = 0;
    std::uint32_t In = 0;   // the user's messages to the robot
    std::uint32_t Out = 0;  // the robot's answers to the user
    bool Cut = false;       // faster than people talk: the user's messages are dropped
    TDateTime LastIn = 0;
};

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
    // The totals as the database holds them once what was handed to the saver is written: the
    // next row adds only what was counted since, so instances sharing the database never
    // overwrite each other's counts.
    std::int32_t StoredDuration = 0;
    std::int32_t StoredBlockMessageNo = 0;
    std::int32_t StoredMessageNo = 0;
    // Changed since it was last handed to the saver.
    bool Dirty = true;
    // The stored row is being looked up; the user's records wait here, in order, each with the
    // queue it goes on to.
    bool Loading = false;
    // (A vector: empty, it costs nothing, and most nodes never have a record waiting.)
    std::vector<std::pair<TIMTransmitPacketPtr, TIMBufferPtr>> Waiting;
    // One per robot this user exchanged messages with in the last minute or so; empty for most.
    std::vector<TIMExchange> Exchanges;
};

}  // namespace vesk
