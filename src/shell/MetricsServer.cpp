#include "shell/MetricsServer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/f_IMAccount.hpp"
#include "core/f_IMBuffer.hpp"
#include "robots/f_IMRobotItem.hpp"
#include "robots/f_IMRobots.hpp"
#include "storage/Metrics.hpp"

namespace vesk {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxRequest = 8192;
constexpr auto kRequestTime = std::chrono::seconds(5);

std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

class TWriter {
  public:
    void Head(const char* name, const char* type, const char* help) {
        Out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    template <typename T>
    void Value(const std::string& name, const std::string& labels, T value) {
        Out << name;
        if (!labels.empty()) Out << "{" << labels << "}";
        Out << " " << value << "\n";
    }
    std::string Text() const { return Out.str(); }

  private:
    std::ostringstream Out;
};

std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + Escape(value) + "\"";
}

const char* StateLabel(std::uint8_t state) {
    static const char* names[] = {"loaded", "connected", "connecting", "verified", "authenticating",
                                  "login",  "suspend",   "closed",     "elsewhere"};
    return state < std::size(names) ? names[state] : "other";
}

void ProcessMetrics(TWriter& w) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    w.Head("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    w.Value("process_cpu_seconds_total", "", cpu);
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    const long page = ::sysconf(_SC_PAGESIZE);
    w.Head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Value("process_resident_memory_bytes", "", resident * page);
    w.Head("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Value("process_virtual_memory_bytes", "", pages * page);
}

}  // namespace

std::string MetricsText(const TIMRobots& robots) {
    TWriter w;
    TMetrics& m = Metrics();
    std::map<std::string, std::uint64_t> byState;
    for (std::uint8_t s = asLoaded; s <= asElsewhere; ++s) byState[StateLabel(s)] = 0;
    for (const auto& item : robots.Items()) ++byState[StateLabel(item->Account().State.load())];
    w.Head("vesk_robots", "gauge", "Robots by connection state.");
    for (const auto& [state, n] : byState) w.Value("vesk_robots", Label("state", state), n);

    w.Head("vesk_logins_total", "counter", "Completed robot logins.");
    w.Value("vesk_logins_total", "", m.Logins.load());
    w.Head("vesk_reconnects_total", "counter", "Failed or dropped connections by reason.");
    for (const auto& [reason, n] : m.ReconnectsByReason())
        w.Value("vesk_reconnects_total", Label("reason", reason), n);

    const auto answered = m.AnsweredByRobot();
    w.Head("vesk_messages_received_total", "counter",
           "Messages received from users per robot (stored total plus this run).");
    for (const auto& item : robots.Items())
        w.Value("vesk_messages_received_total", Label("robot", item->Account().RobotID),
                item->Account().TotalMessageNo.load());
    w.Head("vesk_messages_answered_total", "counter", "Answers sent per robot in this run.");
    for (const auto& item : robots.Items()) {
        const auto found = answered.find(item->Account().RobotID);
        w.Value("vesk_messages_answered_total", Label("robot", item->Account().RobotID),
                found == answered.end() ? 0 : found->second);
    }
    w.Head("vesk_messages_blocked_total", "counter",
           "Messages blocked by the flood limit per robot (stored total plus this run).");
    for (const auto& item : robots.Items())
        w.Value("vesk_messages_blocked_total", Label("robot", item->Account().RobotID),
                item->Account().TotalBlockMessageNo.load());

    w.Head("vesk_queue_length", "gauge", "Records waiting in each shared queue.");
    for (const auto& [name, queue] : robots.Queues())
        w.Value("vesk_queue_length", Label("queue", name), queue ? queue->Count() : 0);
    w.Head("vesk_queue_dropped_total", "counter",
           "Records dropped because a queue was full, by the kind of record.");
    for (const auto& [name, queue] : robots.Queues())
        for (auto kind : {TIMBuffer::TDropKind::UserMessage, TIMBuffer::TDropKind::TimerRecord,
                          TIMBuffer::TDropKind::Other})
            w.Value("vesk_queue_dropped_total",
                    Label("queue", name) + "," + Label("kind", TIMBuffer::DropKindName(kind)),
                    queue ? queue->Dropped(kind) : 0);

    w.Head("vesk_script_runs_total", "counter", "Runs of the Python script.");
    w.Value("vesk_script_runs_total", "", m.ScriptRuns.load());
    w.Head("vesk_script_timeouts_total", "counter", "Script runs stopped at their time limit.");
    w.Value("vesk_script_timeouts_total", "", m.ScriptTimeouts.load());

    w.Head("vesk_aiml_reply_seconds", "histogram", "Time the AIML engine took per reply.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < TMetrics::kLatencyBounds.size(); ++i) {
        cumulative += m.AimlBuckets[i].load();
        std::ostringstream le;
        le << TMetrics::kLatencyBounds[i];
        w.Value("vesk_aiml_reply_seconds_bucket", Label("le", le.str()), cumulative);
    }
    const std::uint64_t replies = m.AimlReplies.load();
    w.Value("vesk_aiml_reply_seconds_bucket", Label("le", "+Inf"), replies);
    w.Value("vesk_aiml_reply_seconds_sum", "", static_cast<double>(m.AimlNanos.load()) / 1e9);
    w.Value("vesk_aiml_reply_seconds_count", "", replies);

    w.Head("vesk_users_saved_total", "counter", "User rows written to the database.");
    w.Value("vesk_users_saved_total", "", m.SavedUsers.load());
    w.Head("vesk_user_saves_total", "counter", "Save rounds of the users.");
    w.Value("vesk_user_saves_total", "", m.Saves.load());
    w.Head("vesk_user_save_seconds_total", "counter", "Time spent saving users.");
    w.Value("vesk_user_save_seconds_total", "", static_cast<double>(m.SaveNanos.load()) / 1e9);

    ProcessMetrics(w);
    return w.Text();
}

int MetricsStatusFor(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    std::istringstream words(line);
    std::string method, target, version, extra;
    if (!(words >> method >> target >> version) || (words >> extra)) return 400;
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return 400;
    if (target.empty() || target[0] != '/') return 400;
    if (method != "GET" && method != "HEAD") return 400;
    const std::string path = target.substr(0, target.find('?'));
    return path == "/metrics" ? 200 : 404;
}

struct TMetricsServer::TState : std::enable_shared_from_this<TMetricsServer::TState> {
    TState(asio::io_context& io, const TIMRobots& robots) : Io(io), Robots(robots), Acceptor(io) {}

    asio::io_context& Io;
    const TIMRobots& Robots;
    tcp::acceptor Acceptor;
    bool Closed = false;

    void Accept() {
        Acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
            if (self->Closed) return;
            if (!ec) self->Serve(std::move(socket));
            self->Accept();
        });
    }

    void Serve(tcp::socket socket) {
        struct TSession {
            TSession(tcp::socket socket, asio::io_context& io)
                : Socket(std::move(socket)), Deadline(io), Buffer(kMaxRequest) {}
            tcp::socket Socket;
            asio::steady_timer Deadline;
            asio::streambuf Buffer;
            std::string Answer;
        };
        auto session = std::make_shared<TSession>(std::move(socket), Io);
        session->Deadline.expires_after(kRequestTime);
        session->Deadline.async_wait([session](std::error_code ec) {
            if (!ec) session->Socket.close();
        });
        asio::async_read_until(
            session->Socket, session->Buffer, "\r\n\r\n",
            [self = shared_from_this(), session](std::error_code ec, std::size_t) {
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
                std::string body = status == 200   ? MetricsText(self->Robots)
                                   : status == 404 ? "Not found: only /metrics is served\n"
                                                   : "Bad request\n";
                const char* reason = status == 200   ? "OK"
                                     : status == 404 ? "Not Found"
                                                     : "Bad Request";
                const char* type = status == 200 ? "text/plain; version=0.0.4; charset=utf-8"
                                                 : "text/plain; charset=utf-8";
                std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                     "\r\nContent-Type: " + type +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
                if (head.rfind("HEAD ", 0) != 0) answer += body;
                session->Answer = std::move(answer);
                asio::async_write(session->Socket, asio::buffer(session->Answer),
                                  [session](std::error_code, std::size_t) {
                                      std::error_code ignored;
                                      session->Socket.shutdown(tcp::socket::shutdown_both, ignored);
                                      session->Socket.close(ignored);
                                      session->Deadline.cancel();
                                  });
            });
    }
};

TMetricsServer::TMetricsServer(asio::io_context& io, const TIMRobots& robots,
                               const std::string& address)
    : State(std::make_shared<TState>(io, robots)) {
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
    State->Accept();
}

TMetricsServer::~TMetricsServer() {
    State->Closed = true;
    std::error_code ignored;
    State->Acceptor.close(ignored);
}

unsigned short TMetricsServer::Port() const {
    return State->Acceptor.local_endpoint().port();
}

}  // namespace vesk
