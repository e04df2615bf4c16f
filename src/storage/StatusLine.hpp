#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// One robot's line in the status block (f_SharedMemory.hpp): seven fields separated by ",",
// "robot,owner,provider,state,messages,blocked,seconds", an eighth, the time of the next attempt
// while the robot waits to connect (else 0), and a ninth, the provider's name, when it has one. The
// robot manager writes it, and the status window and `vesk status` read it, through this one pair
// of functions.
struct TStatusLine {
    std::string RobotID;
    std::string Owner;
    std::int64_t ProviderType = 0;  // 1 Yahoo
    std::int64_t State = 0;         // the connection's state code
    std::int64_t Messages = 0;      // received by this robot
    std::int64_t Blocked = 0;       // blocked for this robot
    std::int64_t Seconds = 0;       // its total run time
    std::int64_t NextAttempt = 0;   // seconds since 1970 of its next connect; 0: none waits
    std::string ProviderName;       // the name the operator gave the provider

    bool operator==(const TStatusLine&) const = default;
};

// The line. A "," "%" CR or LF inside the id, the owner or the provider's name is written as
// "%2C" "%25" "%0D" "%0A", so no text shifts the fields after it or breaks the block's lines;
// any other line is the plain seven (eight, nine) fields.
std::string FormatStatusLine(const TStatusLine& line);

// The fields of a line that FormatStatusLine wrote; nothing for a line that is not one (cut in
// the middle, fields missing or extra, a number field that holds no number).
std::optional<TStatusLine> ParseStatusLine(std::string_view line);

// The seven texts the status grid and `vesk status` show in their columns, before their own
// wording (StatusCellText): id, owner and the numbers in decimal.
std::vector<std::string> StatusLineCells(const TStatusLine& line);

}  // namespace vesk
