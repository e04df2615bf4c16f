// YMSG codec speed: framing, decoding and encoding of instant messages.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/YmsgWire.hpp"
#include "core/f_IMYahooProtocol.hpp"

using namespace vesk;

namespace {

// Synthetic YMSG packets are built once before each timed loop and then run through the codec in
// memory, with no socket involved. The two decoding benchmarks share the packet made here: one
// hands it straight to Decode, the other sends a long run of copies through the framer and the
// message splitter first. The remaining ones time splitting a batch, encoding an answer and
// building a ping. Rates are per message or packet, whatever the amount of work in one iteration.
std::string MessagePacket() {
    std::string payload;
    AppendPair(payload, "5", "robot");
    AppendPair(payload, "4", "someone");
    AppendPair(payload, "14", "<font face=\"Arial\">hello there, how are you today?</font>");
    AppendPair(payload, "97", "1");
    std::string out;
    AppendPacket(out, ysMessage, {1, 2, 3, 4}, payload);
    return out;
}

// One received packet into a fresh record, as the connection does for every packet.
void BM_Decode(benchmark::State& state) {
    TIMYahooProtocol protocol("secret");
    const std::string packet = MessagePacket();
    for (auto _ : state) {
        auto record = std::make_unique<TIMYahooContactInfo>();
        // Decode reads its input from the record, so copying the packet and allocating the record
        // are both part of the measured time.
        record->ReceivedData = packet;
        protocol.Decode(*record);
        benchmark::DoNotOptimize(record->ListParam.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

// Reads of 64 KiB cut at arbitrary points, framed, split into messages and decoded, as the
// connection does.
void BM_FrameAndDecode(benchmark::State& state) {
    TIMYahooProtocol protocol("secret");
    const std::string packet = MessagePacket();
    std::string stream;
    while (stream.size() < (1 << 20)) stream += packet;
    // Whole packets are appended until 1 MiB is reached, so this division is exact. A 100-byte
    // packet would give 10,486 packets and 1,048,600 bytes, read as 16 full slices and one of 24
    // bytes.
    const std::size_t packets = stream.size() / packet.size();
    // One framer serves all iterations. The stream ends on a packet boundary, so no partial packet
    // is carried from one pass into the next.
    TYMSGFramer framer;
    std::string one;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += 65536) {
            framer.Feed(std::string_view(stream).substr(at, 65536));
            // One read may complete many packets or end inside one, so the framer is drained after
            // each feed and the cut packet is finished by a later slice.
            while (framer.Next(one)) {
                ForEachMessage(std::move(one), [&](std::string message) {
                    TIMYahooContactInfo record;
                    record.ReceivedData = std::move(message);
                    protocol.Decode(record);
                    benchmark::DoNotOptimize(record.UserID.data());
                });
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameAndDecode);

// An offline batch of 20 messages (one packet) into 20 packets of one message.
void BM_SplitOfflineBatch(benchmark::State& state) {
    std::string payload;
    // The same keys repeat for every message within one payload, so the splitter has to find where
    // each group begins; the numbered senders keep the groups distinct.
    for (int i = 0; i < 20; ++i) {
        AppendPair(payload, "31", "6");
        AppendPair(payload, "32", "6");
        AppendPair(payload, "4", "someone" + std::to_string(i));
        AppendPair(payload, "5", "robot");
        AppendPair(payload, "14", "a message left while the robot was away");
        AppendPair(payload, "15", "1700000000");
        AppendPair(payload, "97", "1");
    }
    std::string packet;
    AppendPacket(packet, ysMessage, {1, 2, 3, 4}, payload, 5, 0);
    // The packet is passed as an lvalue and stays usable for the next iteration. The returned
    // temporary lives until the end of the full expression, so the pointer is valid inside
    // DoNotOptimize.
    for (auto _ : state) benchmark::DoNotOptimize(SplitMessages(packet).data());
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_SplitOfflineBatch);

// One answer line into a message packet.
void BM_Encode(benchmark::State& state) {
    TIMYahooProtocol protocol("secret");
    TIMYahooContactInfo start;
    // Connecting happens once on a separate record, which keeps its cost and its output out of the
    // encoding loop.
    protocol.Connect(start);
    TIMYahooContactInfo record;
    record.RobotID = "robot";
    record.UserID = "someone";
    record.Answers = {"I am fine, thank you. And you?"};
    record.NextService = ysMessage;
    for (auto _ : state) {
        // The index selects the answer line to encode, so it is put back to the only line before
        // each call.
        record.AnswerIndex = 0;
        protocol.Encode(record);
        benchmark::DoNotOptimize(record.WireData.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode);

void BM_Ping(benchmark::State& state) {
    TIMYahooProtocol protocol("secret");
    for (auto _ : state) benchmark::DoNotOptimize(protocol.Ping("robot").data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping);

}  // namespace

BENCHMARK_MAIN();
