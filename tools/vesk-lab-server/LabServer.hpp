#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/f_LoadDLL.hpp"

namespace vesk::lab {

struct TLabOptions {
    std::uint16_t Port = 0;    // 0 = any free port
    int ChallengeType = 0;     // 0 plain, 1 expression
    std::string EncryptPath;   // the login component that checks answers
    std::string AccountsFile;  // "id:password" lines; "*:password" admits any id
    bool Verbose = false;      // print logins and relayed messages
    // Behave like the classic (version 9/10) servers: no challenge above version 10, unknown
    // services end the connection, offline messages kept and delivered in one batch, and a
    // second login of an id tells the first session so before closing it.
    bool Classic = false;
    // Hostile modes for tests, each for one id once it has logged in: packets of service 241
    // with a payload of 60 KB, and instant messages each from another made-up sender.
    std::string FloodId;
    long FloodCount = 0;
    std::string SendersId;
    long SendersCount = 0;
    // A login that finds the id's session silent for at least this many seconds takes over a
    // lost client (a stalled process) instead of making a double session: "Takeover: ID". The
    // old session stays open, no longer the id's, and anything it still sends is told ("Sent
    // after takeover: ID service N"). 0: every overlap is a double session.
    long QuietTakeover = 0;
};

class TLabSession;

// A small YMSG server on 127.0.0.1: logs users in with a challenge, relays instant messages
// between logged-in ids and tells an id when someone adds it. Single-threaded on one io_context.
class TLabServer {
  public:
    // Throws std::runtime_error when the accounts or the component cannot be loaded.
    TLabServer(asio::io_context& io, TLabOptions options);
    ~TLabServer();

    std::uint16_t Port() const;

    // For the sessions.
    std::string NewChallenge();
    bool CheckAnswer(const std::string& id, const std::string& challenge, const std::string& first,
                     const std::string& second) const;
    void LoggedIn(const std::shared_ptr<TLabSession>& session);
    void Closed(TLabSession* session);
    TLabSession* Find(const std::string& id) const;
    bool Verbose() const { return Options.Verbose; }
    bool Classic() const { return Options.Classic; }
    const TLabOptions& Settings() const { return Options; }
    // Keeps a message for an id that is not online (classic mode).
    void KeepOffline(const std::string& to, const std::string& from, const std::string& text);
    // The messages kept for id, in order; forgets them.
    struct TOfflineMessage {
        std::string From, Text;
        std::int64_t Time = 0;
    };
    std::vector<TOfflineMessage> TakeOffline(const std::string& id);
    void Note(const std::string& line) const;
    // How often an id logged in while a session of it was still open (each also printed as
    // "Double session: ID", verbose or not).
    long DoubleSessions() const { return Doubles; }
    // Packets sessions sent after another login took their id over.
    long SentAfterTakeover() const { return AfterTakeover; }
    void CountAfterTakeover() { ++AfterTakeover; }

  private:
    void LoadAccounts();
    void Accept();

    asio::io_context& Io;
    TLabOptions Options;
    asio::ip::tcp::acceptor Acceptor;
    TLoadDll Component;
    TYMSG12Encrypt Encrypt = nullptr;
    std::unordered_map<std::string, std::string> Accounts;
    std::unordered_map<std::string, std::shared_ptr<TLabSession>> Online;
    std::unordered_map<std::string, std::vector<TOfflineMessage>> Offline;
    std::mt19937_64 Rng{std::random_device{}()};
    long Doubles = 0;
    long AfterTakeover = 0;
};

}  // namespace vesk::lab
