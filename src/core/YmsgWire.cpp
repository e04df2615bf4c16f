/*
 * Builds, reads and splits YMSG packets, and cuts a received byte stream into them. Outgoing data
 * goes from AppendPair into a payload and from AppendPacket into a framed packet. Incoming bytes
 * pass through TYMSGFramer, whose Feed and Next alternate over one buffer with a read offset; a
 * packet holding several messages can then be divided by SplitMessages. CountMessages and
 * SplitMessages share MessageStarts, so they agree on where a message begins.
 */
#include "core/YmsgWire.hpp"

#include <cstring>
#include <stdexcept>

namespace vesk {

namespace {

void Put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& out, std::uint32_t v) {
    // The high half goes first, which keeps all four bytes in big-endian order.
    Put16(out, static_cast<std::uint16_t>(v >> 16));
    Put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::uint16_t Get16(std::string_view d, std::size_t at) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise be extended with sign bits and spoil the result. Bytes 01 2C give 300.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) |
                                      static_cast<unsigned char>(d[at + 1]));
}

}  // namespace

void AppendHeader(std::string& out, const TYMSGHeader& header) {
    out.append(header.Magic.data(), header.Magic.size());
    Put16(out, header.Version);
    Put16(out, header.Vendor);
    Put16(out, header.Length);
    Put16(out, header.Service);
    Put32(out, header.Status);
    out.append(reinterpret_cast<const char*>(header.Session.data()), header.Session.size());
}

TYMSGHeader ParseHeader(std::string_view data) {
    TYMSGHeader h;
    std::memcpy(h.Magic.data(), data.data(), 4);
    h.Version = Get16(data, 4);
    h.Vendor = Get16(data, 6);
    h.Length = Get16(data, 8);
    h.Service = Get16(data, 10);
    h.Status = (static_cast<std::uint32_t>(Get16(data, 12)) << 16) | Get16(data, 14);
    std::memcpy(h.Session.data(), data.data() + 16, 4);
    return h;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.append(YMSGSeparator);
    out.append(value);
    out.append(YMSGSeparator);
}

std::string AddPair(std::string_view key, std::string_view value) {
    std::string out;
    // The extra 4 bytes are the two separators.
    out.reserve(key.size() + value.size() + 4);
    AppendPair(out, key, value);
    return out;
}

std::string GetValue(std::string_view data, std::string_view key) {
    return std::string(ValueOf(data, key));
}

std::string_view ValueOf(std::string_view data, std::string_view key) {
    while (!data.empty()) {
        // Keys and values are consumed in pairs, so a value equal to the wanted key is not
        // mistaken for one. With key 1 and value bob, k is 1, v is 6, the value is the 3 bytes
        // from offset 3, and the next pair starts at offset 8.
        const auto k = data.find(YMSGSeparator);
        if (k == std::string_view::npos) break;
        const auto v = data.find(YMSGSeparator, k + 2);
        if (v == std::string_view::npos) break;
        if (data.substr(0, k) == key) return data.substr(k + 2, v - k - 2);
        data.remove_prefix(v + 2);
    }
    return {};
}

void AppendPacket(std::string& out, std::uint16_t service,
                  const std::array<std::uint8_t, 4>& session, std::string_view payload,
                  std::uint32_t status, std::uint16_t version) {
    // The check precedes both the narrowing to 16 bits and the first write to out, so a payload
    // that is too long leaves out as it was.
    if (payload.size() > YMSGMaxPayload)
        throw std::length_error("YMSG payload of " + std::to_string(payload.size()) +
                                " bytes does not fit one packet");
    TYMSGHeader h;
    std::memcpy(h.Magic.data(), YMSGMagic.data(), 4);
    h.Version = version;
    h.Length = static_cast<std::uint16_t>(payload.size());
    h.Service = service;
    h.Status = status;
    h.Session = session;
    out.reserve(out.size() + YMSGHeaderSize + payload.size());
    AppendHeader(out, h);
    out.append(payload);
}

namespace {

// Calls start(offset) where each message's pairs begin in the payload of a service-6 packet;
// returns the end of its last whole pair.
template <class Fn>
std::size_t MessageStarts(std::string_view packet, Fn&& start) {
    if (packet.size() < YMSGHeaderSize || ParseHeader(packet).Service != ysMessage) return 0;
    const std::string_view payload = packet.substr(YMSGHeaderSize);
    std::size_t end = 0;
    bool inGroup = false, hasSender = false;
    ForEachPair(payload, [&](std::string_view key, std::string_view value) {
        // Key 31 always opens a group, while key 4 opens one only if none is open or the open one
        // has its sender. Keys 31, 4, 14, 31, 4, 14 start groups at both 31s; keys 4, 14, 4, 14
        // start them at both 4s.
        if (key == "31" || (key == "4" && (!inGroup || hasSender))) {
            // ForEachPair passes views into payload, so subtracting the pointers gives the key's
            // offset.
            start(static_cast<std::size_t>(key.data() - payload.data()));
            inGroup = true;
            hasSender = false;
        }
        // This must follow the reset above, so that a key 4 which opens a group also counts as
        // that group's sender.
        if (key == "4") hasSender = true;
        end = static_cast<std::size_t>(value.data() - payload.data()) + value.size() +
              YMSGSeparator.size();
    });
    return end;
}

}  // namespace

std::size_t CountMessages(std::string_view packet) {
    std::size_t n = 0;
    MessageStarts(packet, [&n](std::size_t) { ++n; });
    return n;
}

std::vector<std::string> SplitMessages(std::string packet) {
    std::vector<std::size_t> starts;
    const std::size_t end = MessageStarts(packet, [&](std::size_t at) { starts.push_back(at); });
    std::vector<std::string> out;
    // With no group or just one there is nothing to divide, and the packet moves through
    // unchanged, including any incomplete pair at its end.
    if (starts.size() < 2) {
        out.push_back(std::move(packet));
        return out;
    }
    const std::string_view payload = std::string_view(packet).substr(YMSGHeaderSize);
    const std::string_view common = payload.substr(0, starts.front());
    TYMSGHeader header = ParseHeader(packet);
    // The end offset closes the last group, so each group runs from its start to the next entry.
    // With starts 10 and 40 and end 70, two packets result, each with 10 common and 30 own bytes.
    // Bytes after the last whole pair are left out.
    starts.push_back(end);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const std::string_view own = payload.substr(starts[i], starts[i + 1] - starts[i]);
        header.Length = static_cast<std::uint16_t>(common.size() + own.size());
        std::string one;
        one.reserve(YMSGHeaderSize + header.Length);
        AppendHeader(one, header);
        one.append(common);
        one.append(own);
        out.push_back(std::move(one));
    }
    return out;
}

void TYMSGFramer::Feed(std::string_view bytes) {
    // Bytes already handed out are removed once per read rather than once per packet, which saves
    // moving the remainder each time Next succeeds.
    Compact();
    Data.append(bytes);
}

bool TYMSGFramer::Next(std::string& packet) {
    for (;;) {
        const std::string_view rest(Data.data() + Start, Data.size() - Start);
        if (rest.size() < YMSGMagic.size()) {
            // A partial magic at the end may still become a packet; anything else cannot.
            if (!YMSGMagic.starts_with(rest)) {
                SkippedBytes += rest.size();
                Start = Data.size();
            }
            return false;
        }
        if (!rest.starts_with(YMSGMagic)) {
            // Not a packet start: skip to the next "YMSG" (or keep a possible partial one).
            auto at = rest.find(YMSGMagic, 1);
            if (at == std::string_view::npos) {
                at = rest.size();
                // The longest possible tail is tried first: a buffer ending in YM keeps 2 bytes,
                // which the next read may complete. At most 3 of at least 4 bytes are kept, so
                // each pass advances Start and the loop ends.
                for (std::size_t keep = YMSGMagic.size() - 1; keep > 0; --keep)
                    if (rest.ends_with(YMSGMagic.substr(0, keep))) {
                        at = rest.size() - keep;
                        break;
                    }
            }
            SkippedBytes += at;
            Start += at;
            continue;
        }
        if (rest.size() < YMSGHeaderSize) return false;
        // Length counts the payload alone, so a Length of 300 needs 320 bytes. The field's 16 bits
        // limit the wait to 65555 bytes.
        const std::size_t total = YMSGHeaderSize + Get16(rest, 8);
        if (rest.size() < total) return false;
        packet.assign(rest.data(), total);
        Start += total;
        return true;
    }
}

// SkippedBytes stays, since it counts over the framer's whole life.
void TYMSGFramer::Reset() {
    Data.clear();
    Start = 0;
}

void TYMSGFramer::Compact() {
    if (Start == 0) return;
    if (Start >= Data.size()) {
        Data.clear();
    } else {
        Data.erase(0, Start);
    }
    Start = 0;
}

}  // namespace vesk
