#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/f_IMYahooContactInfo.hpp"

namespace vesk {

// YMSG wire format: a 20-byte big-endian header, then key/value pairs, each key and value
// followed by the two bytes C0 80.
inline constexpr std::size_t YMSGHeaderSize = 20;
inline constexpr std::size_t YMSGMaxPayload = 65535;  // the 16-bit Length field
inline constexpr std::string_view YMSGMagic = "YMSG";
inline constexpr std::string_view YMSGSeparator = "\xC0\x80";
inline constexpr std::uint16_t YMSGVersion = 15;
// The newest version the classic servers (versions 9 and 10) speak; at or below it a robot
// keeps to what they know.
inline constexpr std::uint16_t YMSGClassicVersion = 10;

// Service codes.
inline constexpr std::uint16_t ysLogoff = 2;
inline constexpr std::uint16_t ysStatus = 3;
inline constexpr std::uint16_t ysMessage = 6;
inline constexpr std::uint16_t ysBuddyAdded = 15;
inline constexpr std::uint16_t ysPing = 18;
inline constexpr std::uint16_t ysVerify = 76;
inline constexpr std::uint16_t ysAuthResponse = 84;
inline constexpr std::uint16_t ysLogin = 85;
inline constexpr std::uint16_t ysAuth = 87;
inline constexpr std::uint16_t ysAddBuddy = 131;
inline constexpr std::uint16_t ysBuddyAuthorize = 214;

// The header status of a service-2 packet telling a session that its id logged in elsewhere.
inline constexpr std::uint32_t YMSGStatusElsewhere = 0xFFFFFFFF;

// Appends the header in wire order (numbers big-endian, Magic and Session as they are).
void AppendHeader(std::string& out, const TYMSGHeader& header);
// Reads the first 20 bytes of data (which must hold at least 20) into host-order fields.
TYMSGHeader ParseHeader(std::string_view data);

// key, C0 80, value, C0 80.
std::string AddPair(std::string_view key, std::string_view value);
void AppendPair(std::string& out, std::string_view key, std::string_view value);

// The value of the first pair of payload whose key is key; empty when there is none or the
// pair is not closed. Pairs are read in order from the start, so a value or a longer key that
// ends in the same digits is never taken for the key.
std::string GetValue(std::string_view data, std::string_view key);
// The same, as a view into data.
std::string_view ValueOf(std::string_view data, std::string_view key);

// Calls fn(key, value) for each whole pair of a payload, in order; stops at a broken pair.
template <class Fn>
void ForEachPair(std::string_view payload, Fn&& fn) {
    while (!payload.empty()) {
        const auto k = payload.find(YMSGSeparator);
        if (k == std::string_view::npos) return;
        const auto v = payload.find(YMSGSeparator, k + 2);
        if (v == std::string_view::npos) return;
        fn(payload.substr(0, k), payload.substr(k + 2, v - k - 2));
        payload.remove_prefix(v + 2);
    }
}

// Appends a whole packet: header (the given version, Vendor 0, the given status and session) +
// payload. The payload must not exceed YMSGMaxPayload bytes (std::length_error otherwise).
void AppendPacket(std::string& out, std::uint16_t service,
                  const std::array<std::uint8_t, 4>& session, std::string_view payload,
                  std::uint32_t status = 0, std::uint16_t version = YMSGVersion);

// A service-6 packet may carry several messages (offline messages arrive that way at login):
// each group of pairs starts with key 31, or with key 4 once the group already has a sender.
// The number of messages in packet: 0 or 1 for a packet of another service or a plain message.
std::size_t CountMessages(std::string_view packet);
// One packet per message, in order, each with the original header (Length adjusted) and the
// pairs before the first group in front of its own; a packet with one message or of another
// service comes back as it is.
std::vector<std::string> SplitMessages(std::string packet);
// Calls fn(std::string) with each message packet of packet (the packet itself, not copied, when
// it holds one).
template <class Fn>
void ForEachMessage(std::string packet, Fn&& fn) {
    if (CountMessages(packet) < 2) return fn(std::move(packet));
    for (auto& message : SplitMessages(std::move(packet))) fn(std::move(message));
}

// Cuts a byte stream into whole YMSG packets. Feed it every read; Next yields each packet
// (header + payload) once all of its bytes have arrived. Bytes that cannot start a packet are
// skipped up to the next "YMSG", so a garbled stream resynchronises instead of stalling.
class TYMSGFramer {
  public:
    // Appends the bytes of one read.
    void Feed(std::string_view bytes);
    // Moves the next whole packet into packet; false when none is complete yet.
    bool Next(std::string& packet);
    // Bytes held for a packet not yet complete.
    std::size_t Buffered() const { return Data.size() - Start; }
    // Bytes skipped because they were not YMSG, since construction.
    std::size_t Skipped() const { return SkippedBytes; }
    // Forgets everything held (a new connection starts clean).
    void Reset();

  private:
    void Compact();

    std::string Data;
    std::size_t Start = 0;
    std::size_t SkippedBytes = 0;
};

}  // namespace vesk
