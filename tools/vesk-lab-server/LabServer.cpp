#include "LabServer.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "LabChallenge.hpp"
#include "core/YmsgWire.hpp"
#include "storage/TextCase.hpp"

namespace vesk::lab {

using asio::ip::tcp;

namespace {

constexpr std::uint32_t StatusFailed = 0xFFFFFFFF;
constexpr std::uint32_t StatusOfflineBatch = 5;
constexpr std::size_t MaxOffline = 10000;  // messages kept per offline id
constexpr std::uint32_t StatusBuddyRequest = 3;
constexpr std::size_t MaxQueued = 16 * 1024 * 1024;  // a client this far behind is dropped
constexpr std::uint16_t FloodService = 241;
constexpr std::size_t FloodPayload = 60 * 1024;
constexpr std::size_t HostileBatch = 1024 * 1024;  // bytes of hostile packets added per write

// An option's id: the id itself, or with a trailing '*' every id that starts with the rest.
bool IdMatches(const std::string& pattern, const std::string& id) {
    if (pattern.empty()) return false;
    if (pattern.back() == '*')
        return id.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return pattern == id;
}

// Keeps text from a client on the line of its note, so that it cannot look like a separate note.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

// One connected client: its login progress, its framer and its outgoing bytes.
class TLabSession : public std::enable_shared_from_this<TLabSession> {
  public:
    // The session id is fixed for the life of the connection and goes into the header of each
    // packet sent to this client.
    TLabSession(TLabServer& server, tcp::socket socket, std::array<std::uint8_t, 4> session)
        : Server(server), Socket(std::move(socket)), SessionId(session) {}

    void Start() { Read(); }
    const std::string& Id() const { return UserId; }
    // Seconds since the client last sent a packet.
    double Silent() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - LastHeard).count();
    }
    // Another login took the id over: this session is no longer the id's.
    void TakenOver() { Replaced = true; }

    // Queues one packet and starts a write if none is running. It can close the session, which
    // drops it from the online table, so a bare pointer from Find should not be used after this
    // call.
    void Send(std::uint16_t service, std::string_view payload, std::uint32_t status = 0,
              std::uint16_t version = YMSGVersion) {
        if (!Socket.is_open()) return;
        AppendPacket(Pending, service, SessionId, payload, status, version);
        // Tested after the packet is added and without counting the bytes already in Outgoing, so
        // the memory in use can pass the limit for a while.
        if (Pending.size() > MaxQueued) {
            Close();
            return;
        }
        Write();
    }

    // Classic servers tell a session whose id logged in elsewhere, then close it.
    void LoggedInElsewhere() {
        Server.Note("elsewhere " + UserId);
        Send(ysLogoff, {}, YMSGStatusElsewhere);
        // Setting this after Send is early enough, because the write's handler runs from the
        // io_context and not inside Send.
        CloseAfterWrite = true;
        Write();
    }

    void Close() {
        if (!Socket.is_open()) return;
        asio::error_code ignored;
        Socket.shutdown(tcp::socket::shutdown_both, ignored);
        Socket.close(ignored);
        Server.Closed(this);  // after a takeover the slot holds the new session: kept
    }

  private:
    void Read() {
        // The shared pointer in the handler keeps the session alive while a read is pending;
        // before login nothing else on the server does.
        Socket.async_read_some(asio::buffer(Buffer),
                               [self = shared_from_this()](asio::error_code ec, std::size_t n) {
                                   if (ec) {
                                       self->Close();
                                       return;
                                   }
                                   self->Framer.Feed(std::string_view(self->Buffer.data(), n));
                                   std::string packet;
                                   // Handling a packet may close the session, and the packets left
                                   // in the framer are then not handled.
                                   while (self->Socket.is_open() && self->Framer.Next(packet))
                                       self->Handle(packet);
                                   if (self->Socket.is_open()) self->Read();
                               });
    }

    void Write() {
        // Does nothing while a write is running; its handler calls Write again and picks up
        // whatever has gathered in Pending by then.
        if (Writing || Pending.empty() || !Socket.is_open()) return;
        Writing = true;
        Outgoing.swap(Pending);
        Pending.clear();
        asio::async_write(Socket, asio::buffer(Outgoing),
                          [self = shared_from_this()](asio::error_code ec, std::size_t) {
                              self->Writing = false;
                              self->Outgoing.clear();
                              if (ec) {
                                  self->Close();
                                  return;
                              }
                              // A refusal or a logoff notice has to leave in full before the
                              // socket closes, so this waits until nothing is queued behind it.
                              if (self->CloseAfterWrite && self->Pending.empty()) {
                                  self->Close();
                                  return;
                              }
                              // Refilling after a finished write keeps roughly one batch in
                              // memory, however large the configured counts are.
                              self->TopUpHostile();
                              self->Write();
                          });
    }

    // Adds the next batch of hostile packets, as fast as the client reads them.
    void TopUpHostile() {
        if (FloodLeft <= 0 && SendersLeft <= 0) return;
        const std::size_t before = Pending.size();
        // The size is tested before each round, so the last round may pass the limit. A flood
        // alone takes about 18 packets of 60 KiB to fill a batch of 1 MiB.
        while (Pending.size() - before < HostileBatch && (FloodLeft > 0 || SendersLeft > 0)) {
            if (FloodLeft > 0) {
                --FloodLeft;
                std::string payload;
                AppendPair(payload, "1", UserId);
                AppendPair(payload, "14", std::string(FloodPayload, 'x'));
                AppendPacket(Pending, FloodService, SessionId, payload, 0, YMSGVersion);
            }
            if (SendersLeft > 0) {
                // Counts down, so three senders appear as sender3, sender2 and sender1, each with
                // one message.
                const std::string from = "sender" + std::to_string(SendersLeft--);
                std::string payload;
                AppendPair(payload, "5", UserId);
                AppendPair(payload, "4", from);
                AppendPair(payload, "14", "hello from " + from);
                AppendPair(payload, "97", "1");
                AppendPacket(Pending, ysMessage, SessionId, payload, 0, YMSGVersion);
            }
        }
        // Reached with both counts at zero only in the call that adds the last packet, since later
        // calls return at the top; the note therefore appears once.
        if (FloodLeft == 0 && SendersLeft == 0) Server.Note("hostile packets sent to " + UserId);
    }

    // The services a classic server knows; anything else ends the connection there.
    static bool ClassicKnows(std::uint16_t service) {
        switch (service) {
            case ysLogoff:
            case ysStatus:
            case ysMessage:
            case ysBuddyAdded:
            case ysPing:
            case ysVerify:
            case ysAuthResponse:
            case ysAuth:
            case ysAddBuddy:
                return true;
            default:
                return false;
        }
    }

    void Handle(const std::string& packet) {
        LastHeard = std::chrono::steady_clock::now();
        const TYMSGHeader h = ParseHeader(packet);
        if (Replaced) {
            Server.CountAfterTakeover();
            std::cout << "Sent after takeover: " << UserId << " service " << h.Service << std::endl;
            return;
        }
        const std::string_view payload = std::string_view(packet).substr(YMSGHeaderSize);
        if (Server.Classic() && !ClassicKnows(h.Service)) {
            Server.Note("dropped " + (UserId.empty() ? std::string("a client") : UserId) +
                        ": unknown service " + std::to_string(h.Service));
            Close();
            return;
        }
        switch (h.Service) {
            case ysVerify:
                Send(ysVerify, {});
                break;
            case ysAuth: {
                if (LoggedIn) break;
                RequestedId = GetValue(payload, "1");
                std::string out;
                AppendPair(out, "1", RequestedId);
                if (Server.Classic() && h.Version > YMSGClassicVersion) {
                    // Newer clients must use another login: no challenge for them here.
                    Server.Note("no challenge for " + RequestedId + " at version " +
                                std::to_string(h.Version));
                    AppendPair(out, "94", "");
                    AppendPair(out, "13", "1");
                    Send(ysAuth, out);
                    break;
                }
                Challenge = Server.NewChallenge();
                AppendPair(out, "94", Challenge);
                AppendPair(out, "13", "2");
                Send(ysAuth, out);
                break;
            }
            case ysAuthResponse:
                Authenticate(payload);
                break;
            case ysMessage:
                Relay(payload);
                break;
            case ysBuddyAdded:
            case ysAddBuddy:
                AddBuddy(payload);
                break;
            case ysStatus:
                if (LoggedIn && Server.Verbose())
                    Server.Note("status " + UserId + ": " +
                                OneLine(GetValue(payload, "10") == "99" ? GetValue(payload, "19")
                                                                        : GetValue(payload, "10")));
                break;
            case ysBuddyAuthorize:
                if (LoggedIn && Server.Verbose())
                    Server.Note("authorize " + UserId + " -> " + GetValue(payload, "5"));
                break;
            default:  // pings and anything else need no answer
                break;
        }
    }

    void Authenticate(std::string_view payload) {
        if (LoggedIn || Challenge.empty()) return;
        const std::string first(TrimControl(GetValue(payload, "6")));
        const std::string second(TrimControl(GetValue(payload, "96")));
        const std::string challenge = std::exchange(Challenge, {});
        if (!Server.CheckAnswer(RequestedId, challenge, first, second)) {
            Server.Note("login refused " + RequestedId);
            std::string out;
            AppendPair(out, "66", "13");  // wrong id or password
            AppendPair(out, "1", RequestedId);
            Send(ysAuthResponse, out, StatusFailed);
            CloseAfterWrite = true;
            return;
        }
        UserId = RequestedId;
        LoggedIn = true;
        Server.LoggedIn(shared_from_this());
        std::string out;
        AppendPair(out, "0", UserId);
        AppendPair(out, "1", UserId);
        Send(ysLogin, out);
        Server.Note("login " + UserId);
        SendOffline();
        const TLabOptions& o = Server.Settings();
        if (IdMatches(o.FloodId, UserId)) FloodLeft = o.FloodCount;
        if (IdMatches(o.SendersId, UserId)) SendersLeft = o.SendersCount;
        TopUpHostile();
        Write();
    }

    // Everything kept for this id goes out as one packet, one group of pairs per message.
    void SendOffline() {
        // Taking the messages empties the mailbox, so they are sent at one login and not again at
        // the next.
        const auto kept = Server.TakeOffline(UserId);
        if (kept.empty()) return;
        std::string out;
        for (const auto& m : kept) {
            std::string group;
            AppendPair(group, "31", "6");
            AppendPair(group, "32", "6");
            AppendPair(group, "4", m.From);
            AppendPair(group, "5", UserId);
            AppendPair(group, "14", m.Text);
            AppendPair(group, "15", std::to_string(m.Time));
            AppendPair(group, "97", "1");
            // A batch too big for one packet goes on in the next.
            if (out.size() + group.size() > YMSGMaxPayload) {
                Send(ysMessage, out, StatusOfflineBatch, 0);
                out.clear();
            }
            // Groups are not split between packets; one that exceeds the limit by itself fits
            // nowhere and is left out.
            if (group.size() <= YMSGMaxPayload) out += group;
        }
        if (!out.empty()) Send(ysMessage, out, StatusOfflineBatch, 0);
        Server.Note("delivered " + std::to_string(kept.size()) + " offline messages to " + UserId);
    }

    void Relay(std::string_view payload) {
        if (!LoggedIn) return;
        // The sender is the logged-in id, whatever key 1 claims.
        const std::string to = GetValue(payload, "5");
        const std::string text = GetValue(payload, "14");
        TLabSession* peer = Server.Find(to);
        if (Server.Verbose())
            Server.Note((peer ? "relay " : "offline ") + UserId + " -> " + to + ": " +
                        OneLine(text));
        if (!peer) {
            // Outside classic mode, a message to an id that is not online is dropped and the
            // sender gets no answer.
            if (Server.Classic()) Server.KeepOffline(to, UserId, text);
            return;
        }
        // The packet is built anew, so other pairs the sender put in do not reach the peer.
        std::string out;
        AppendPair(out, "5", to);
        AppendPair(out, "4", UserId);
        AppendPair(out, "14", text);
        AppendPair(out, "97", "1");
        peer->Send(ysMessage, out);
    }

    void AddBuddy(std::string_view payload) {
        if (!LoggedIn) return;
        // The id to add is looked for in key 7, which TLabChat uses, and then in key 5.
        std::string to = GetValue(payload, "7");
        if (to.empty()) to = GetValue(payload, "5");
        TLabSession* peer = Server.Find(to);
        if (Server.Verbose()) Server.Note("add " + UserId + " -> " + to);
        if (!peer) return;
        std::string out;
        AppendPair(out, "1", to);
        if (Server.Classic()) {
            // Classic servers name the adder in key 3.
            AppendPair(out, "3", UserId);
            AppendPair(out, "14", "");
            peer->Send(ysBuddyAdded, out, StatusBuddyRequest);
            return;
        }
        AppendPair(out, "4", UserId);
        AppendPair(out, "14", "");
        peer->Send(ysBuddyAdded, out);
    }

    TLabServer& Server;
    tcp::socket Socket;
    std::array<std::uint8_t, 4> SessionId;
    std::array<char, 16384> Buffer{};
    TYMSGFramer Framer;
    std::string Pending, Outgoing;
    bool Writing = false;
    bool CloseAfterWrite = false;
    bool LoggedIn = false;
    bool Replaced = false;
    std::chrono::steady_clock::time_point LastHeard = std::chrono::steady_clock::now();
    long FloodLeft = 0, SendersLeft = 0;
    std::string RequestedId, Challenge, UserId;
};

// Throws if the component, the accounts file or the port cannot be used, so a constructed server
// is already listening.
TLabServer::TLabServer(asio::io_context& io, TLabOptions options)
    : Io(io), Options(std::move(options)), Acceptor(io), Component(Options.EncryptPath) {
    if (!Component.Loaded())
        throw std::runtime_error("cannot load the login component: " + Component.Error());
    // The function belongs to the loaded library, so the pointer is valid only while Component
    // keeps that library loaded.
    Encrypt = reinterpret_cast<TYMSG12Encrypt>(Component.GetProc(YMSG12EncryptName));
    if (!Encrypt)
        throw std::runtime_error("the login component has no " + std::string(YMSG12EncryptName));
    LoadAccounts();

    // Only programs on the same machine can connect. With port 0 the system picks a free one,
    // which Port then reports.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), Options.Port);
    Acceptor.open(endpoint.protocol());
    // Lets a restarted server take the same port while old connections are still winding down.
    Acceptor.set_option(tcp::acceptor::reuse_address(true));
    Acceptor.bind(endpoint);
    Acceptor.listen(asio::socket_base::max_listen_connections);
    Accept();
}

TLabServer::~TLabServer() {
    // Drops the table's references; a session with a pending handler lives on until the io_context
    // lets go of that handler.
    for (auto& [id, session] : Online) session.reset();
}

std::uint16_t TLabServer::Port() const {
    return Acceptor.local_endpoint().port();
}

void TLabServer::LoadAccounts() {
    if (Options.AccountsFile.empty())
        throw std::runtime_error("no accounts file (--accounts FILE)");
    std::ifstream in(Options.AccountsFile);
    if (!in) throw std::runtime_error("cannot read accounts file " + Options.AccountsFile);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines as well, so the number in an error matches the line in
        // the file.
        ++number;
        const std::string text(TrimControl(line));
        if (text.empty() || text[0] == '#') continue;
        // The first colon divides the line, so a password may contain more of them: "bob:a:b"
        // gives bob the password "a:b". A missing id is an error, an empty password is not.
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0)
            throw std::runtime_error(Options.AccountsFile + ":" + std::to_string(number) +
                                     ": expected id:password");
        // A later line for the same id replaces the earlier one.
        Accounts[text.substr(0, colon)] = text.substr(colon + 1);
    }
    if (Accounts.empty()) throw std::runtime_error("no accounts in " + Options.AccountsFile);
}

void TLabServer::Accept() {
    Acceptor.async_accept([this](asio::error_code ec, tcp::socket socket) {
        // Closing the acceptor ends the pending accept, and returning here stops the loop. Other
        // errors skip one client and go on accepting.
        if (!Acceptor.is_open()) return;
        if (!ec) {
            asio::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::array<std::uint8_t, 4> id;
            const auto r = Rng();
            std::memcpy(id.data(), &r, id.size());
            // Start is separate from the constructor because shared_from_this needs the shared
            // pointer to exist first. That pointer is gone after this statement, and the pending
            // read then holds the session.
            std::make_shared<TLabSession>(*this, std::move(socket), id)->Start();
        }
        Accept();
    });
}

std::string TLabServer::NewChallenge() {
    return Options.ChallengeType == 1 ? ExpressionChallenge(Rng) : PlainChallenge(Rng);
}

// Runs the login component on the stored password and the same challenge, then compares both
// results with the client's answer.
bool TLabServer::CheckAnswer(const std::string& id, const std::string& challenge,
                             const std::string& first, const std::string& second) const {
    auto it = Accounts.find(id);
    // An account named "*" serves every id that has no line of its own, with one common password.
    if (it == Accounts.end()) it = Accounts.find("*");
    if (it == Accounts.end() || id.empty()) return false;
    char want1[YMSG12OutputSize] = {}, want2[YMSG12OutputSize] = {};
    Encrypt(id.c_str(), it->second.c_str(), challenge.c_str(), want1, want2, 1);
    // An empty result means the component produced nothing; without this test, an empty answer
    // from the client would match it.
    return want1[0] != '\0' && first == want1 && second == want2;
}

void TLabServer::LoggedIn(const std::shared_ptr<TLabSession>& session) {
    auto& slot = Online[session->Id()];
    // A second login of the same id replaces the first, as messengers do.
    if (slot && slot != session && Options.QuietTakeover > 0 &&
        slot->Silent() >= static_cast<double>(Options.QuietTakeover)) {
        // The old client has been silent for long: a lost one, kept to see what it still sends.
        std::cout << "Takeover: " << session->Id() << std::endl;
        slot->TakenOver();
        slot = session;
        return;
    }
    if (slot && slot != session) {
        // Two clients hold the id at this moment, however briefly: a fleet must never do that.
        ++Doubles;
        std::cout << "Double session: " << session->Id() << std::endl;
        auto old = std::move(slot);
        slot = session;
        if (Options.Classic)
            old->LoggedInElsewhere();
        else
            old->Close();
    }
    slot = session;
}

void TLabServer::Closed(TLabSession* session) {
    if (session->Id().empty()) return;
    auto it = Online.find(session->Id());
    // A session that was replaced must not remove its successor, so the pointer is compared as
    // well as the id.
    if (it != Online.end() && it->second.get() == session) {
        // This releases the table's reference while the session is still needed below, so
        // something else must hold it, such as a pending handler or the local pointer in LoggedIn.
        Online.erase(it);
        Note("logout " + session->Id());
    }
}

void TLabServer::KeepOffline(const std::string& to, const std::string& from,
                             const std::string& text) {
    auto& kept = Offline[to];
    // When the mailbox is full, the newest message is the one dropped.
    if (kept.size() >= MaxOffline) return;  // a lab server keeps a bounded mailbox
    kept.push_back({from, text, static_cast<std::int64_t>(std::time(nullptr))});
}

std::vector<TLabServer::TOfflineMessage> TLabServer::TakeOffline(const std::string& id) {
    auto it = Offline.find(id);
    if (it == Offline.end()) return {};
    // Moved out first, because the erase destroys the entry it refers to.
    auto kept = std::move(it->second);
    Offline.erase(it);
    return kept;
}

// Returns null for an id that is not online. The pointer does not keep the session alive, so it is
// for use within the current handler.
TLabSession* TLabServer::Find(const std::string& id) const {
    auto it = Online.find(id);
    return it == Online.end() ? nullptr : it->second.get();
}

// The double-session line in LoggedIn does not pass through here, so it is printed even when
// Verbose is off.
void TLabServer::Note(const std::string& line) const {
    if (Options.Verbose) std::cout << line << std::endl;
}

}  // namespace vesk::lab
