// vesk-lab-chat: a person's (or a test's) chat client for the lab server.

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "LabChat.hpp"
#include "core/f_LoadDLL.hpp"
#include "storage/ProgramFiles.hpp"

namespace {

// Shown on --help and after a command-line error. The defaults quoted in it are plain text and
// must be kept in step with TChatOptions.
const char* Usage =
    "usage: vesk-lab-chat --port N --user ID [options]\n"
    "  --host ADDR      server address (default 127.0.0.1)\n"
    "  --port N         server port\n"
    "  --user ID        the id to log in as; the password comes from $VESK_LAB_PASSWORD\n"
    "                   or --password-file FILE (first line)\n"
    "  --encrypt PATH   login component (default: the installed one, or lib/ of the build)\n"
    "  --to ID          the robot (or user) to talk to\n"
    "  --add ID         add ID as a buddy after login\n"
    "  --say TEXT       send TEXT after login (repeatable); in load mode, the text sent\n"
    "  --expect N       exit 0 after N received messages (0: right after sending)\n"
    "  --timeout S      give up after S seconds with exit code 1 (default 30)\n"
    "  --load COUNT     send COUNT messages to --to, at most --window in flight (default 64),\n"
    "                   and print messages/s and p50/p99 answer latency\n"
    "  --per K          in load mode, K received messages answer one sent message (default 1)\n"
    "  --echo           answer every received message with the same text (a stand-in robot)\n"
    "  --protocol V     the version in the headers sent (default 15; 10 for a classic server)\n"
    "Without --say, --expect or --load it reads lines from standard input: text goes to the\n"
    "current peer, \"/to ID\" changes the peer, \"/add ID\" adds a buddy, \"/quit\" ends.\n"
    "Received messages are printed one per line as \"FROM: TEXT\".\n";

std::string DefaultEncrypt() {
    return vesk::ProgramFiles().LoginComponent;
}

// Code 2 sets wrong usage apart from a chat that failed with 1. Since this never returns, callers
// need no value or cleanup after it.
[[noreturn]] void Fail(const std::string& message) {
    std::cerr << "vesk-lab-chat: " << message << "\n" << Usage;
    std::exit(2);
}

// Takes a whole decimal number from lo to hi, both included. strtol stops at the first character
// it cannot use, so "12x" leaves end on the "x" and is refused. A number too big for long comes
// back as the limit of long, which lies outside the ranges used here. Empty text needs its own
// test, because end then points at the terminator as it does after a good number.
long Number(const std::string& name, const std::string& text, long lo, long hi) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi)
        Fail(name + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    vesk::lab::TChatOptions o;
    o.EncryptPath = DefaultEncrypt();
    // Set by --say, --expect, --load and --echo; it keeps standard input from being read.
    bool scripted = false;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the value, so the loop does not take it for an option, even when it starts
        // with dashes.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--host")
            o.Host = value();
        else if (arg == "--port")
            o.Port = static_cast<std::uint16_t>(Number(arg, value(), 1, 65535));
        else if (arg == "--user")
            o.User = value();
        else if (arg == "--password-file")
            passwordFile = value();
        else if (arg == "--encrypt")
            o.EncryptPath = value();
        else if (arg == "--to")
            o.To = value();
        else if (arg == "--add")
            o.Add = value();
        else if (arg == "--say")
            o.Say.push_back(value()), scripted = true;
        else if (arg == "--expect")
            o.Expect = static_cast<int>(Number(arg, value(), 0, 1000000)), scripted = true;
        else if (arg == "--timeout")
            o.Timeout = static_cast<double>(Number(arg, value(), 1, 86400));
        else if (arg == "--load")
            o.Load = Number(arg, value(), 1, 100000000), scripted = true;
        else if (arg == "--window")
            o.Window = static_cast<int>(Number(arg, value(), 1, 100000));
        else if (arg == "--echo")
            o.Echo = true, scripted = true;
        else if (arg == "--protocol")
            o.Protocol = static_cast<std::uint16_t>(Number(arg, value(), 0, 65535));
        else if (arg == "--per")
            o.Per = static_cast<int>(Number(arg, value(), 1, 1000));
        else if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else
            Fail("unknown option " + arg);
    }
    // Number refuses 0 for --port, so a zero here means the option was not given.
    if (o.Port == 0 || o.User.empty()) Fail("--port and --user are required");
    // A password file takes precedence: when one is named, the environment variable is not
    // consulted, even if reading the file fails.
    if (!passwordFile.empty()) {
        std::ifstream in(passwordFile);
        // An empty file fails here, while an empty first line gets through and is caught by the
        // check for an empty password below.
        if (!in || !std::getline(in, o.Password)) Fail("cannot read " + passwordFile);
        if (!o.Password.empty() && o.Password.back() == '\r') o.Password.pop_back();
    } else if (const char* p = std::getenv("VESK_LAB_PASSWORD")) {
        o.Password = p;
    }
    if (o.Password.empty()) Fail("no password: set VESK_LAB_PASSWORD or use --password-file");
    // With --say alone, Expect goes from -1 to 0 and the chat ends right after sending. Left at -1
    // it would have neither a message goal nor a timeout.
    if (scripted && o.Expect < 0 && o.Load == 0 && !o.Echo) o.Expect = 0;

    // The hint of 1 promises asio a single running thread; the chat has no locks and depends on
    // that.
    asio::io_context io(1);
    vesk::lab::TLabChat chat(io, o);
    chat.Start();
    if (!scripted) chat.ReadInput();
    // Returns once no handler is left, and only then is the exit code final.
    io.run();
    return chat.ExitCode();
}
