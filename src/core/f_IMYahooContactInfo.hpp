#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/f_IMContactInfo.hpp"

namespace vesk {

// The 20-byte header in front of every YMSG packet, numbers in host order.
struct TYMSGHeader {
    std::array<char, 4> Magic{};
    std::uint16_t Version = 0;
    std::uint16_t Vendor = 0;
    std::uint16_t Length = 0;
    std::uint16_t Service = 0;
    std::uint32_t Status = 0;
    std::array<std::uint8_t, 4> Session{};
};

// Received message text is cut to this many bytes (at a UTF-8 boundary) before anything reads it.
inline constexpr std::size_t kMessageTextLimit = 16 * 1024;

// Removes tags (unless the text holds "<ding>") and colour escapes ESC "[" ... "m".
std::string StripMarkup(std::string text);

// The words of a message: blanks separate, text in double quotes stays one word; a quote that
// is never closed takes the rest of the message as one word.
TStringList SplitParams(std::string_view text);
// The same into words (its old content goes; its capacity is kept).
void SplitParams(std::string_view text, TStringList& words);

// The record used for Yahoo robots.
class TIMYahooContactInfo : public TIMContactInfo {
  public:
    TYMSGHeader ReceivedHeader;
    TYMSGHeader SendHeader;
    std::uint16_t NextService = 0;  // service of the next packet to send; 0 = nothing

    // RAWInstantMessage := text (cut to kMessageTextLimit), MessageText := StripMarkup(text),
    // ListParam := its words.
    void SetMessage(std::string_view text);

    void Recycle() override;
};

// A fresh record for a robot of the provider type: a Yahoo record for Yahoo (1), else a plain
// one. With outgoingMessage, a Yahoo record is set to go out as an instant message (a
// broadcast's line to a user).
std::unique_ptr<TIMContactInfo> MakeContactInfo(std::uint8_t providerType,
                                                bool outgoingMessage = false);

}  // namespace vesk
