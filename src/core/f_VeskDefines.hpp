#pragma once

#include <cstdint>
#include <string>

#include "storage/StringList.hpp"

namespace vesk {

// Bits of TVeskVariables::Flags.
inline constexpr std::uint8_t cfOwner = 2;       // UserID equals Owner
inline constexpr std::uint8_t cfNewContact = 4;  // answer with a buddy authorization
inline constexpr std::uint8_t cfTimer = 16;      // made by the user timer

// The user watcher's verdict on a message's sender, as scripts and plug-ins read it.
enum class TIntroduce : std::uint8_t {
    None = 0,   // not a user message
    Seen = 1,   // already seen in this run
    New = 2,    // never seen before (not in the database)
    Known = 3,  // known from the database, first message in this run
};

// Provider types.
inline constexpr std::uint8_t ptYahoo = 1;

// The part of a message record that scripts and plug-ins see.
struct TVeskVariables {
    std::string UserID;
    std::int32_t HWNDApp = 0;
    TStringList ListParam;
    std::string RobotID;
    std::string RAWInstantMessage;
    std::string MessageText;
    TIntroduce Introduce = TIntroduce::None;
    std::string Owner;
    std::uint8_t Provider = 0;
    std::uint8_t Flags = 0;
    std::uint32_t Time = 0;
    std::string Status;
    TStringList Answers;
    bool DoNotSend = false;
    bool IsAlice = false;
};

}  // namespace vesk
