#include "shell/MetricsServer.hpp"

#include <sys/resource.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "shell/MetricsText.hpp"
#include "shell/StartUp.hpp"
#include "storage/Logger.hpp"

namespace vesk {
namespace {

using asio::ip::tcp;
using TClock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequest = 8192;
constexpr auto kRequestTime = std::chrono::seconds(5);
// The robots' states are copied at most this often, however many scrapes come.
constexpr auto kViewAge = std::chrono::seconds(1);
// How long a scrape waits for the robots' thread to copy them; then the last copy is served.
constexpr auto kViewWait = std::chrono::seconds(2);
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(100);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(2000);

bool IsToken(const std::string& word) {
    for (char c : word)
        if (c < 'A' || c > 'Z') return false;
    return !word.empty();
}

// Out of descriptors or memory: accepting again at once would fail the same way. The category
// is compared by address, not by a call on it: a sanitizer checking that call needs a
// descriptor, and there is none left.
bool OutOfResources(const std::error_code& ec) {
    if (&ec.category() != &asio::system_category()) return false;
    const int code = ec.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Descriptors the process may still open: its limit less those open now.
int FreeDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return TMetricsServer::kMaxConnections * 4;
    std::error_code ec;
    long open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++open;
    return static_cast<int>(std::max<long>(0, static_cast<long>(limit.rlim_cur) - open));
}

}  // namespace

int MetricsStatusFor(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    std::istringstream words(line);
    std::string method, target, version, extra;
    if (!(words >> method >> target >> version) || (words >> extra)) return 400;
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return 400;
    if (target.empty() || target[0] != '/') return 400;
    if (!IsToken(method)) return 400;
    if (method != "GET" && method != "HEAD") return 405;
    const std::string path = target.substr(0, target.find('?'));
    return path == "/metrics" ? 200 : 404;
}

struct TMetricsServer::TState : std::enable_shared_from_this<TMetricsServer::TState> {
    TState(asio::io_context& robotsIo, std::function<TRobotsView()> view)
        : RobotsIo(robotsIo), ViewSource(std::move(view)), Acceptor(Io), Pause(Io) {}

    asio::io_context Io;  // the metrics thread's own
    asio::io_context& RobotsIo;
    std::function<TRobotsView()> ViewSource;  // runs on RobotsIo
    tcp::acceptor Acceptor;
    asio::steady_timer Pause;  // waits out EMFILE before the next accept
    std::chrono::milliseconds PauseFor = kAcceptPauseFirst;
    bool Paused = false;  // told once per spell without descriptors
    bool Accepting = false;
    int Active = 0;
    int Limit = kMaxConnections;
    std::atomic<int> Failed{0};
    std::atomic<bool> Closed{false};

    struct TSession;
    std::set<TSession*> Sessions;  // to close them at the end

    // Ends every client and the accepting; the loop then runs out of work and its thread ends.
    void Close();

    TRobotsView View;
    std::optional<TClock::time_point> ViewTaken;
    std::future<TRobotsView> Pending;  // the copy asked of the robots' thread, until it is taken

    void Accept() {
        if (Accepting || Closed || Active >= Limit) return;
        Accepting = true;
        Acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
            self->Accepting = false;
            if (self->Closed) return;
            if (OutOfResources(ec)) return self->Wait(ec);
            if (!ec) {
                if (self->Paused)
                    IMLog("Metrics: connections are accepted again", TLogSeverity::Warning);
                self->Paused = false;
                self->PauseFor = kAcceptPauseFirst;
                self->Serve(std::move(socket));
            }
            self->Accept();
        });
    }

    void Wait(const std::error_code& ec) {
        ++Failed;
        if (!Paused)
            IMLog("Metrics: cannot accept a connection: " + std::string(std::strerror(ec.value())) +
                      "; waiting " + WaitText(PauseFor) + " before the next",
                  TLogSeverity::Warning);
        Paused = true;
        Pause.expires_after(PauseFor);
        PauseFor = std::min(PauseFor * 2, kAcceptPauseMax);
        Pause.async_wait([self = shared_from_this()](std::error_code e) {
            if (!e) self->Accept();
        });
    }

    // The robots' states, copied on their thread at most once a second; the last copy when that
    // thread does not answer in time.
    const TRobotsView& CurrentView() {
        const auto now = TClock::now();
        if (ViewTaken && now - *ViewTaken < kViewAge) return View;
        // A copy asked for earlier and not made yet is not asked again: a robots' thread that
        // is held up gets one copy to make when it is back, not one per scrape meanwhile, and
        // only the scrape that asked waits for it.
        const bool asked = !Pending.valid();
        if (asked) {
            auto copy = std::make_shared<std::promise<TRobotsView>>();
            Pending = copy->get_future();
            asio::post(RobotsIo, [copy, source = ViewSource] {
                try {
                    copy->set_value(source());
                } catch (...) {
                    copy->set_exception(std::current_exception());
                }
            });
        }
        const auto until = now + (asked ? kViewWait : TClock::duration::zero());
        const auto step = asked ? std::chrono::milliseconds(20) : std::chrono::milliseconds(0);
        do {
            if (Pending.wait_for(step) == std::future_status::ready) {
                try {
                    View = Pending.get();
                    ViewTaken = TClock::now();
                } catch (const std::exception&) {
                    // The robots stop: the last copy stays.
                }
                break;
            }
        } while (!Closed && TClock::now() < until);
        return View;
    }

    // One client: its socket, its time limit and its answer.
    struct TSession {
        TSession(tcp::socket socket, std::shared_ptr<TState> server)
            : Socket(std::move(socket)),
              Deadline(server->Io),
              Buffer(kMaxRequest),
              Server(std::move(server)) {
            ++Server->Active;
            Server->Sessions.insert(this);
        }
        // The cap makes room for the next client.
        ~TSession() {
            Server->Sessions.erase(this);
            --Server->Active;
            Server->Accept();
        }
        tcp::socket Socket;
        asio::steady_timer Deadline;
        asio::streambuf Buffer;
        std::string Answer;
        std::shared_ptr<TState> Server;
    };

    void Serve(tcp::socket socket) {
        auto session = std::make_shared<TSession>(std::move(socket), shared_from_this());
        session->Deadline.expires_after(kRequestTime);
        session->Deadline.async_wait([weak = std::weak_ptr<TSession>(session)](std::error_code ec) {
            if (auto s = weak.lock(); s && !ec) s->Socket.close();
        });
        asio::async_read_until(session->Socket, session->Buffer, "\r\n\r\n",
                               [session](std::error_code ec, std::size_t) {
                                   int status = 400;
                                   std::string head;
                                   if (!ec) {
                                       head.assign(asio::buffers_begin(session->Buffer.data()),
                                                   asio::buffers_end(session->Buffer.data()));
                                       status = MetricsStatusFor(head);
                                   } else if (ec != asio::error::not_found) {
                                       session->Deadline.cancel();
                                       return;  // closed or timed out: nobody to answer
                                   }
                                   session->Server->Answer(session, status, head);
                               });
    }

    void Answer(const std::shared_ptr<TSession>& session, int status, const std::string& head) {
        std::string body = status == 200   ? MetricsText(CurrentView())
                           : status == 404 ? "Not found: only /metrics is served\n"
                           : status == 405 ? "Method not allowed: only GET and HEAD\n"
                                           : "Bad request\n";
        const char* reason = status == 200   ? "OK"
                             : status == 404 ? "Not Found"
                             : status == 405 ? "Method Not Allowed"
                                             : "Bad Request";
        const char* type = status == 200 ? "text/plain; version=0.0.4; charset=utf-8"
                                         : "text/plain; charset=utf-8";
        std::string answer =
            "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) +
            (status == 405 ? "\r\nAllow: GET, HEAD" : "") + "\r\nConnection: close\r\n\r\n";
        if (head.rfind("HEAD ", 0) != 0) answer += body;
        session->Answer = std::move(answer);
        asio::async_write(session->Socket, asio::buffer(session->Answer),
                          [session](std::error_code, std::size_t) {
                              std::error_code ignored;
                              session->Socket.shutdown(tcp::socket::shutdown_both, ignored);
                              session->Socket.close(ignored);
                              session->Deadline.cancel();
                          });
    }

    std::jthread Thread;
};

void TMetricsServer::TState::Close() {
    Closed = true;
    std::error_code ignored;
    Acceptor.close(ignored);
    Pause.cancel();
    for (TSession* session : Sessions) {
        session->Socket.close(ignored);
        session->Deadline.cancel();
    }
}

TMetricsServer::TMetricsServer(asio::io_context& robotsIo, std::function<TRobotsView()> view,
                               const std::string& address)
    : State(std::make_shared<TState>(robotsIo, std::move(view))) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        throw std::runtime_error("MetricsAddress \"" + address + "\" is not host:port");
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const std::string portText = address.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || end != portText.data() + portText.size() || port > 65535)
        throw std::runtime_error("MetricsAddress \"" + address + "\" has no valid port");
    std::error_code bad;
    const auto ip = asio::ip::make_address(host, bad);
    if (bad) throw std::runtime_error("MetricsAddress \"" + address + "\" needs an IP address");
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    try {
        State->Acceptor.open(endpoint.protocol());
        State->Acceptor.set_option(tcp::acceptor::reuse_address(true));
        State->Acceptor.bind(endpoint);
        State->Acceptor.listen();
    } catch (const std::system_error& e) {
        throw std::runtime_error("Cannot serve the metrics on " + address + ": " +
                                 e.code().message());
    }
    State->Limit = std::clamp(FreeDescriptors() / 4, 1, kMaxConnections);
    State->Accept();
    State->Thread = std::jthread([state = State] {
        for (;;) {
            try {
                state->Io.run();
                return;
            } catch (const std::exception& e) {
                IMLog(std::string("Metrics: ") + e.what(), TLogSeverity::Error);
            }
        }
    });
}

TMetricsServer::~TMetricsServer() {
    State->Closed = true;
    asio::post(State->Io, [state = State] { state->Close(); });
    State->Thread.join();
}

unsigned short TMetricsServer::Port() const {
    // Asks the socket and not the configured address, so the port is the real one even when 0 was
    // configured.
    return State->Acceptor.local_endpoint().port();
}

int TMetricsServer::ConnectionLimit() const {
    return State->Limit;
}

int TMetricsServer::FailedAccepts() const {
    return State->Failed.load();
}

}  // namespace vesk
