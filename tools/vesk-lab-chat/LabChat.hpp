#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/YmsgWire.hpp"
#include "core/f_IMYahooProtocol.hpp"

namespace vesk::lab {

struct TChatOptions {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0;
    std::string User;
    std::string Password;
    std::string EncryptPath;
    std::string To;                // the peer the messages go to
    std::string Add;               // an id to add as a buddy after login
    std::vector<std::string> Say;  // lines to send after login
    int Expect = -1;               // exit after this many received messages (-1: interactive)
    double Timeout = 30;           // seconds, for --expect and --load
    long Load = 0;                 // messages to send in load mode
    int Window = 64;               // messages in flight in load mode
    int Per = 1;                   // received messages that answer one sent message
    bool Echo = false;             // send every received message back to its sender
    std::uint16_t Protocol = 0;    // header version; 0 = the default
};

// A chat client of the lab server. Prints "logged in as ID" once logged in and every received
// message as one line "FROM: TEXT".
class TLabChat {
  public:
    TLabChat(asio::io_context& io, TChatOptions options);
    // Starts connecting; the exit code is ready once the io_context runs out of work.
    void Start();
    // Reads lines typed by a person from standard input until it ends or the chat finishes.
    void ReadInput();
    // Sends one line typed by a person ("/to ID", "/add ID", "/quit" or text for the peer).
    void Typed(const std::string& line);
    int ExitCode() const { return Code; }

  private:
    void Read();
    void Write();
    void Send(const std::string& bytes);
    void SendText(const std::string& to, const std::string& text);
    void SendAdd(const std::string& to);
    void Handle(const std::string& packet);
    void OnLogin();
    void OnMessage(const std::string& from, const std::string& text);
    void PumpLoad();
    void Finish(int code, const std::string& message = {});
    void ArmTimeout();

    using Clock = std::chrono::steady_clock;

    asio::io_context& Io;
    TChatOptions Options;
    asio::ip::tcp::socket Socket;
    asio::steady_timer Timer;
    asio::posix::stream_descriptor Input;
    asio::streambuf InputBuffer;
    TIMYahooProtocol Protocol;
    TYMSGFramer Framer;
    std::array<char, 16384> Buffer{};
    std::string Pending, Outgoing;
    bool Writing = false;
    bool LoggedIn = false;
    bool Done = false;
    int Code = 0;
    int Received = 0;
    std::vector<std::string> Queued;  // lines typed before the login completed

    // Load mode.
    long Sent = 0, Answered = 0;
    int PartsSeen = 0;
    std::deque<Clock::time_point> InFlight;
    std::vector<double> Latencies;  // milliseconds
    Clock::time_point LoadStart;
};

}  // namespace vesk::lab
