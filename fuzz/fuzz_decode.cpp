// Received bytes through the framer and the decoder: nothing a peer sends may crash them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/YmsgWire.hpp"
#include "core/f_IMYahooProtocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TIMYahooProtocol protocol("secret");
    protocol.SetEncryptLibrary("/nonexistent/YMSG12ENCRYPT.so");

    // The whole input as one read, as a record would carry it.
    {
        TIMYahooContactInfo record;
        record.Owner = "boss";
        record.ReceivedData = std::string(input);
        protocol.Decode(record);
        protocol.Encode(record);
    }

    // The same bytes in reads of a size the first byte chooses, framed packet by packet.
    const std::size_t step = size ? (data[0] % 31) + 1 : 1;
    TYMSGFramer framer;
    std::string packet;
    std::size_t packets = 0;
    for (std::size_t at = 0; at < size; at += step) {
        framer.Feed(input.substr(at, step));
        while (framer.Next(packet)) {
            if (packet.size() < YMSGHeaderSize || packet.compare(0, 4, "YMSG") != 0)
                __builtin_trap();
            if (packet.size() != YMSGHeaderSize + ParseHeader(packet).Length) __builtin_trap();
            ++packets;
            TIMYahooContactInfo record;
            record.ReceivedData = packet;
            protocol.Decode(record);
            record.AnswerIndex = 0;
            protocol.Encode(record);
        }
    }
    if (framer.Buffered() > size) __builtin_trap();
    (void)GetValue(input, "14");
    (void)packets;
    return 0;
}
