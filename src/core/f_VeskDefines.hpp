#pragma once

#include <cstdint>
#include <string>

#include "storage/StringList.hpp"

namespace vesk {

// Bits of TVeskVariables::Flags.
inline constexpr std::uint8_t cfOwner = 2;       // UserID equals Owner
inline constexpr std::uint8_t cfNewContact = 4;  // answer with a buddy authorization
inline constexpr std::uint8_t cfTimer = 16;      // made by the user timer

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
    std::uint8_t Introduce = 0;  // 0 none, 1 seen this run, 2 new, 3 known from the database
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
