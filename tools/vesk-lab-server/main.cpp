// vesk-lab-server: a YMSG server for trying robots on loopback.

#include <unistd.h>

#include <asio.hpp>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "LabServer.hpp"
#include "core/f_LoadDLL.hpp"
#include "storage/ProgramFiles.hpp"

namespace {

const char* Usage =
    "usage: vesk-lab-server --accounts FILE [--port N] [--challenge 0|1] [--encrypt PATH] "
    "[--verbose] [--classic] [--flood-241 ID:N] [--senders ID:N] [--quiet-takeover S]\n"
    "  --accounts FILE  lines \"id:password\"; \"*:password\" admits any id with that password\n"
    "  --port N         port on 127.0.0.1 (default 0: any free port)\n"
    "  --challenge 0|1  plain or expression login challenges (default 0)\n"
    "  --encrypt PATH   login component (default: the installed one, or lib/ of the build)\n"
    "  --verbose        print logins and every relayed message\n"
    "  --classic        behave like the classic (version 9/10) servers: an empty challenge for\n"
    "                   headers above version 10, the connection dropped on an unknown service\n"
    "                   (214 included), the adder in key 3 of service 15, messages to an offline\n"
    "                   id delivered at its next login in one packet, and a second login of an id\n"
    "                   answered with service 2 (status 0xFFFFFFFF) to the first session\n"
    "  --flood-241 ID:N     once ID has logged in, send it N packets of service 241 with 60 KB\n"
    "                       each, as fast as it reads them\n"
    "  --senders ID:N       once ID has logged in, send it N messages, each from another made-up\n"
    "                       sender (sender1, sender2...), as fast as it reads them\n"
    "                       (for both, an ID ending in * stands for every id that starts so)\n"
    "  --quiet-takeover S   a login that finds the id's session silent for S seconds takes\n"
    "                       over a lost client (\"Takeover: ID\"), not a double session; what\n"
    "                       the old session still sends prints \"Sent after takeover: ID\"\n"
    "The first line printed is \"listening on PORT\". A login of an id whose earlier session is\n"
    "still open prints \"Double session: ID\"; SIGUSR1 and the end print \"Double sessions: N\".\n";

std::string DefaultEncrypt() {
    return vesk::ProgramFiles().LoginComponent;
}

// Succeeds only when strtol consumes the whole text and the value lies in lo..hi, both ends
// included; out is left untouched on failure. "80x" stops at the x and is refused.
bool ParseNumber(const std::string& text, long lo, long hi, long& out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The empty test is needed on its own: for an empty text strtol returns 0 with end at the
    // terminator, which would pass as port 0.
    if (text.empty() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vesk::lab::TLabOptions options;
    options.EncryptPath = DefaultEncrypt();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "vesk-lab-server: " << arg << " needs a value\n" << Usage;
                std::exit(2);
            }
            return argv[++i];
        };
        long n = 0;
        if (arg == "--port") {
            if (!ParseNumber(value(), 0, 65535, n)) {
                std::cerr << "vesk-lab-server: --port takes 0..65535\n";
                return 2;
            }
            options.Port = static_cast<std::uint16_t>(n);
        } else if (arg == "--challenge") {
            if (!ParseNumber(value(), 0, 1, n)) {
                std::cerr << "vesk-lab-server: --challenge takes 0 or 1\n";
                return 2;
            }
            options.ChallengeType = static_cast<int>(n);
        } else if (arg == "--encrypt") {
            options.EncryptPath = value();
        } else if (arg == "--accounts") {
            options.AccountsFile = value();
        } else if (arg == "--verbose") {
            options.Verbose = true;
        } else if (arg == "--classic") {
            options.Classic = true;
        } else if (arg == "--flood-241" || arg == "--senders") {
            const std::string target = value();
            const auto colon = target.rfind(':');
            if (colon == std::string::npos || colon == 0 ||
                !ParseNumber(target.substr(colon + 1), 1, 100000000, n)) {
                std::cerr << "vesk-lab-server: " << arg << " takes ID:COUNT\n";
                return 2;
            }
            (arg == "--senders" ? options.SendersId : options.FloodId) = target.substr(0, colon);
            (arg == "--senders" ? options.SendersCount : options.FloodCount) = n;
        } else if (arg == "--quiet-takeover") {
            if (!ParseNumber(value(), 1, 86400, n)) {
                std::cerr << "vesk-lab-server: --quiet-takeover takes 1..86400 seconds\n";
                return 2;
            }
            options.QuietTakeover = n;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else {
            std::cerr << "vesk-lab-server: unknown option " << arg << "\n" << Usage;
            return 2;
        }
    }

    vesk::RaiseOpenFileLimit();  // a thousand clients need more than the usual limit
    try {
        asio::io_context io(1);
        vesk::lab::TLabServer server(io, options);
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](asio::error_code, int) { io.stop(); });
        std::cout << "listening on " << server.Port() << std::endl;
        asio::signal_set queries(io, SIGUSR1);
        std::function<void()> awaitQuery = [&] {
            queries.async_wait([&](asio::error_code ec, int) {
                if (ec) return;
                std::cout << "Double sessions: " << server.DoubleSessions() << std::endl;
                std::cout << "Sent after takeover: " << server.SentAfterTakeover() << std::endl;
                awaitQuery();
            });
        };
        awaitQuery();
        io.run();
        std::cout << "Double sessions: " << server.DoubleSessions() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vesk-lab-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
