/*
 * Runs one chat client on a single io_context: it connects, answers the login challenge, then
 * trades messages until a goal, an error or a timeout sets the exit code. Bytes from the socket
 * pass through the framer to Handle, which drives the login until LoggedIn is set and afterwards
 * hands messages to OnMessage. Typed lines, scripted lines and load mode share Send, which queues
 * bytes behind the one write in progress. The handlers capture a bare this, so the object must
 * outlive the run of the io_context.
 */
#include "LabChat.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace vesk::lab {

using asio::ip::tcp;

namespace {

// Each break character becomes a space of its own, so "a\r\nb" prints as "a", two spaces and "b".
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Takes the value at index p * (n - 1), rounded down: with 100 values, p = 0.99 gives 98.01 and so
// index 98. The vector is partly reordered in place, and an empty one yields 0.
double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

}  // namespace

// Options is declared before Protocol in the class, so it is already filled when Protocol takes
// the password from it.
TLabChat::TLabChat(asio::io_context& io, TChatOptions options)
    : Io(io),
      Options(std::move(options)),
      Socket(io),
      Timer(io),
      Input(io),
      Protocol(Options.Password, Options.Protocol) {
    Protocol.SetEncryptLibrary(Options.EncryptPath);
}

void TLabChat::Start() {
    ArmTimeout();
    asio::error_code ec;
    // make_address does no name lookup: a host name such as "localhost" ends here with code 2.
    const auto address = asio::ip::make_address(Options.Host, ec);
    if (ec) {
        Finish(2, "bad host " + Options.Host);
        return;
    }
    Socket.async_connect(tcp::endpoint(address, Options.Port), [this](asio::error_code ec) {
        if (ec) {
            Finish(1, "cannot connect: " + ec.message());
            return;
        }
        // Sends small packets at once instead of holding them back for earlier acknowledgements,
        // which would distort the latencies of load mode.
        Socket.set_option(tcp::no_delay(true), ec);
        TIMYahooContactInfo record;
        Protocol.Connect(record);
        Protocol.Encode(record);
        Send(record.WireData);
        Read();
    });
}

// The clock starts with the connection attempt, so a slow login uses up part of the timeout too.
void TLabChat::ArmTimeout() {
    if ((Options.Expect < 0 && Options.Load == 0) || Options.Echo)
        return;  // a person decides when to stop
    Timer.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(Options.Timeout)));
    Timer.async_wait([this](asio::error_code ec) {
        // Cancelling the timer also runs this handler, with ec set. Done covers an expiry that was
        // already queued when the chat ended.
        if (ec || Done) return;
        if (Options.Load > 0)
            Finish(1, "timed out with " + std::to_string(Answered) + " of " +
                          std::to_string(Options.Load) + " answers");
        else
            Finish(1, "timed out with " + std::to_string(Received) + " of " +
                          std::to_string(Options.Expect) + " messages");
    });
}

void TLabChat::ReadInput() {
    if (!Input.is_open()) {
        asio::error_code ec;
        // Works on a duplicate, so closing Input in Finish leaves the process's own standard input
        // open.
        Input.assign(::dup(STDIN_FILENO), ec);
        if (ec) {
            // A regular file cannot be waited on: take its lines at once.
            std::string line;
            while (std::getline(std::cin, line)) asio::post(Io, [this, line] { Typed(line); });
            // Posted after the lines, so they are handled first. Before login the lines and this
            // quit wait in Queued in the same order.
            asio::post(Io, [this] { Typed("/quit"); });
            return;
        }
    }
    asio::async_read_until(Input, InputBuffer, '\n', [this](asio::error_code ec, std::size_t) {
        if (Done) return;
        if (ec) {
            Typed("/quit");  // end of input ends the chat, once what came before is sent
            return;
        }
        // One read may bring in several lines. getline takes the first, and the rest stays in
        // InputBuffer for the next ReadInput.
        std::istream in(&InputBuffer);
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Typed(line);
        ReadInput();
    });
}

void TLabChat::Read() {
    Socket.async_read_some(asio::buffer(Buffer), [this](asio::error_code ec, std::size_t n) {
        if (ec) {
            if (!Done) Finish(1, LoggedIn ? "connection closed" : "connection closed before login");
            return;
        }
        Framer.Feed(std::string_view(Buffer.data(), n));
        std::string packet;
        // Offline messages arrive several to a packet.
        while (!Done && Framer.Next(packet))
            ForEachMessage(std::move(packet), [this](const std::string& message) {
                // An earlier message of the same packet may have finished the chat, for instance
                // by reaching Expect; the remaining ones are then dropped.
                if (!Done) Handle(message);
            });
        if (!Done) Read();
    });
}

void TLabChat::Send(const std::string& bytes) {
    Pending += bytes;
    Write();
}

void TLabChat::Write() {
    // Overlapping writes could mix their bytes, so a second one waits for the handler. Outgoing
    // must not change while asio reads from it; bytes sent meanwhile gather in Pending and leave
    // together.
    if (Writing || Pending.empty() || !Socket.is_open()) return;
    Writing = true;
    Outgoing.swap(Pending);
    Pending.clear();
    asio::async_write(Socket, asio::buffer(Outgoing), [this](asio::error_code ec, std::size_t) {
        Writing = false;
        Outgoing.clear();
        if (ec) {
            if (!Done) Finish(1, "cannot send: " + ec.message());
            return;
        }
        // Finish leaves the socket open while a write is running, so the closing falls to this
        // handler once the queue is empty.
        if (Pending.empty() && Done) {
            asio::error_code ignored;
            Socket.shutdown(tcp::socket::shutdown_both, ignored);
            Socket.close(ignored);
            return;
        }
        Write();
    });
}

void TLabChat::SendText(const std::string& to, const std::string& text) {
    TIMYahooContactInfo record;
    record.NextService = ysMessage;
    record.RobotID = Options.User;
    record.UserID = to;
    record.Answers = {text};
    Protocol.Encode(record);
    Send(record.WireData);
}

void TLabChat::SendAdd(const std::string& to) {
    std::string out, payload = AddPair("1", Options.User) + AddPair("7", to);
    // Classic servers know only their own add-buddy service, with the group in key 65.
    if (Protocol.Classic()) payload += AddPair("65", "Friends");
    AppendPacket(out, Protocol.Classic() ? ysAddBuddy : ysBuddyAdded, Protocol.Session(), payload,
                 0, Protocol.Version());
    Send(out);
}

void TLabChat::Handle(const std::string& packet) {
    TIMYahooContactInfo record;
    record.RobotID = Options.User;
    record.ReceivedData = packet;
    Protocol.Decode(record);
    const std::uint16_t service = record.ReceivedHeader.Service;
    if (!LoggedIn) {
        // At this stage a ysAuthResponse from the server means refusal, while success arrives as
        // ysLogin. Other packets are ignored unless Decode set NextService to a login step.
        if (service == ysAuthResponse) {
            Finish(1, "login refused for " + Options.User);
        } else if (service == ysLogin) {
            OnLogin();
        } else if (record.NextService == ysAuth || record.NextService == ysAuthResponse) {
            // The record Decode filled goes straight back into Encode, which keeps the challenge
            // at hand for the answer.
            Protocol.Encode(record);
            if (record.WireData.empty()) {
                Finish(1, "the login component cannot answer the challenge");
                return;
            }
            Send(record.WireData);
        }
        return;
    }
    if (service == ysMessage) {
        OnMessage(record.UserID, record.RAWInstantMessage);
    } else if (service == ysBuddyAdded) {
        std::cout << "* " << record.UserID << " added you" << std::endl;
    }
}

void TLabChat::OnLogin() {
    // Must come before the loops below, or Typed would put their lines back into Queued.
    LoggedIn = true;
    std::cout << "logged in as " << Options.User << std::endl;
    if (!Options.Add.empty()) SendAdd(Options.Add);
    if (Options.Load > 0) {
        if (Options.To.empty()) {
            Finish(2, "--load needs --to");
            return;
        }
        LoadStart = Clock::now();
        Latencies.reserve(static_cast<std::size_t>(Options.Load));
        PumpLoad();
        return;
    }
    // Scripted lines take the same path as typed ones, so "/to bob" among them changes the peer
    // for the lines after it.
    for (const auto& line : Options.Say) Typed(line);
    for (const auto& line : std::exchange(Queued, {})) Typed(line);
    if (Options.Expect == 0) Finish(0);
}

void TLabChat::OnMessage(const std::string& from, const std::string& text) {
    if (Options.Load > 0) {
        if (from != Options.To || InFlight.empty()) return;
        // Answers are matched to sends by order alone, oldest first. With Per = 3, two messages
        // only raise PartsSeen and the third completes the send at the front of InFlight.
        if (++PartsSeen < Options.Per) return;
        PartsSeen = 0;
        const auto now = Clock::now();
        Latencies.push_back(
            std::chrono::duration<double, std::milli>(now - InFlight.front()).count());
        InFlight.pop_front();
        ++Answered;
        if (Answered >= Options.Load) {
            auto v = Latencies;
            const double seconds = std::chrono::duration<double>(now - LoadStart).count();
            char line[256];
            std::snprintf(line, sizeof line,
                          "sent %ld received %ld in %.3f s: %.0f msg/s, p50 %.3f ms, p99 %.3f ms",
                          Sent, Answered, seconds, static_cast<double>(Answered) / seconds,
                          Percentile(v, 0.50), Percentile(v, 0.99));
            std::cout << line << std::endl;
            Finish(0);
            return;
        }
        PumpLoad();
        return;
    }
    if (Options.Echo) {
        SendText(from, text);
        return;
    }
    std::cout << from << ": " << OneLine(text) << std::endl;
    ++Received;
    if (Options.Expect > 0 && Received >= Options.Expect) Finish(0);
}

// Fills the window again: with Window = 64 the first call sends up to 64 messages, and each
// completed answer then lets one more out. The time is taken before SendText, so waiting in
// Pending counts as latency.
void TLabChat::PumpLoad() {
    const std::string text = Options.Say.empty() ? std::string("hello") : Options.Say.front();
    while (Sent < Options.Load && static_cast<int>(InFlight.size()) < Options.Window) {
        InFlight.push_back(Clock::now());
        SendText(Options.To, text);
        ++Sent;
    }
}

void TLabChat::Typed(const std::string& line) {
    if (Done) return;
    if (!LoggedIn) {
        // Even "/quit" waits for the login, so the lines typed before it are still sent.
        Queued.push_back(line);
        return;
    }
    if (line == "/quit") {
        Finish(0);
    } else if (line.rfind("/to ", 0) == 0) {
        Options.To = line.substr(4);
    } else if (line.rfind("/add ", 0) == 0) {
        SendAdd(line.substr(5));
    } else if (!line.empty()) {
        if (Options.To.empty()) {
            std::cerr << "no peer: type /to ID first\n";
        } else {
            SendText(Options.To, line);
        }
    }
}

// The first call decides the exit code; later ones, such as errors caused by the closing itself,
// change nothing. Ending the timer, the input and the socket lets the io_context run out of work.
void TLabChat::Finish(int code, const std::string& message) {
    if (Done) return;
    Done = true;
    Code = code;
    if (!message.empty()) std::cerr << "vesk-lab-chat: " << message << std::endl;
    Timer.cancel();
    if (Input.is_open()) {
        asio::error_code ignored;
        Input.cancel(ignored);
        Input.close(ignored);
    }
    // With a write in progress the socket stays open, so messages already queued are not cut off.
    if (!Writing) {
        asio::error_code ignored;
        Socket.shutdown(tcp::socket::shutdown_both, ignored);
        Socket.close(ignored);
    }
}

}  // namespace vesk::lab
