/*
 * Copies the robots' and queues' state into a plain view, then renders that view and the
 * process-wide counters as Prometheus text. ViewOf is the one function here that reads the robots;
 * MetricsText works on its copy and loads the counters while it writes, so the two can be slightly
 * apart in time. Each metric family goes through one TWriter: first Head with the HELP and TYPE
 * lines, then its samples, because the format wants the samples of a family together under their
 * header.
 */
#include "shell/MetricsText.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/f_IMAccount.hpp"
#include "core/f_IMBuffer.hpp"
#include "robots/f_IMRobotItem.hpp"
#include "robots/f_IMRobots.hpp"
#include "storage/Metrics.hpp"
#include "vesk/Version.hpp"

namespace vesk {
namespace {

// Makes a value fit between the quotes of a label: a"b becomes a\"b, and a line break becomes a
// backslash and an n, since a raw one would end the sample line early.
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

// Collects the text in call order and checks nothing: the caller must write Head before the values
// of the same name.
class TWriter {
  public:
    void Head(const char* name, const char* type, const char* help) {
        Out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // Labels is the finished text between the braces, and when it is empty the braces go too:
    // name{robot="7"} 3 or name 3. The value is streamed as its own type, so a std::uint8_t would
    // come out as a character; cast it to int first.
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

// The place where label values are escaped. Several labels are joined by the caller with a comma.
std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + Escape(value) + "\"";
}

void ProcessMetrics(TWriter& w) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are summed apart and then joined: 2 s + 1 s and 700000 +
    // 600000 microseconds give 4.3.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    w.Head("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    w.Value("process_cpu_seconds_total", "", cpu);
    // The first two fields of statm are the total and the resident size in pages, so both are
    // multiplied by the page size: 250 pages of 4096 bytes are 1024000. They stay 0 when the file
    // cannot be opened.
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    const long page = ::sysconf(_SC_PAGESIZE);
    w.Head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Value("process_resident_memory_bytes", "", resident * page);
    w.Head("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Value("process_virtual_memory_bytes", "", pages * page);
    // Formatted by hand, because a stream's default six significant digits would turn an epoch
    // time into something like 1.7e+09.
    std::ostringstream start;
    start.precision(3);
    start << std::fixed << TMetrics::StartTime();
    w.Head("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    w.Value("process_start_time_seconds", "", start.str());
}

// Takes the counts once, so the three families below show the same moment and list the same
// robots.
void RobotCounters(TWriter& w, const TRobotsView& view) {
    // Every robot of the view, and any that counted something and has gone since.
    const auto counts = Metrics().ByRobot();
    // A set, so a robot that is both in the view and in the counts gets one sample; a second one
    // with the same labels would be a duplicate series.
    std::set<std::string> ids;
    for (const auto& robot : view.Robots) ids.insert(robot.Id);
    for (const auto& [id, c] : counts) ids.insert(id);
    struct TFamily {
        const char* Name;
        const char* Help;
        // A pointer to the counter's member lets one loop write all three families.
        std::uint64_t TMetrics::TRobotCounts::*Field;
    };
    for (const TFamily& f :
         {TFamily{"vesk_messages_received_total", "Messages received from users per robot.",
                  &TMetrics::TRobotCounts::Received},
          TFamily{"vesk_messages_answered_total", "Messages answered per robot.",
                  &TMetrics::TRobotCounts::Answered},
          TFamily{"vesk_messages_blocked_total", "Messages blocked by the flood limit per robot.",
                  &TMetrics::TRobotCounts::Blocked}}) {
        w.Head(f.Name, "counter", f.Help);
        for (const auto& id : ids) {
            // A robot that has counted nothing yet is written as 0, so its series exists before
            // its first message.
            const auto found = counts.find(id);
            w.Value(f.Name, Label("robot", id), found == counts.end() ? 0 : found->second.*f.Field);
        }
    }
}

}  // namespace

TRobotsView ViewOf(const TIMRobots& robots) {
    TRobotsView view;
    view.Robots.reserve(robots.Items().size());
    for (const auto& item : robots.Items())
        view.Robots.push_back({item->Account().RobotID, item->Account().State.load()});
    for (const auto& [name, queue] : robots.Queues()) {
        TRobotsView::TQueue& q = view.Queues.emplace_back();
        q.Name = name;
        // A queue without a buffer stays in the view under its name, with zero length and zero
        // drops.
        if (!queue) continue;
        q.Length = queue->Count();
        // The index is cast to the drop kind, so the kinds must be numbered from 0 in the order of
        // the array; MetricsText relies on the same numbering for its kind labels.
        for (std::size_t k = 0; k < q.Dropped.size(); ++k)
            q.Dropped[k] = queue->Dropped(static_cast<TIMBuffer::TDropKind>(k));
    }
    return view;
}

std::string MetricsText(const TRobotsView& view) {
    TWriter w;
    TMetrics& m = Metrics();
    w.Head("vesk_build_info", "gauge", "The version of Vesk that runs.");
    w.Value("vesk_build_info", Label("version", kVersion), 1);

    // Each state is entered at 0 first, so one that no robot is in still gets a sample and falls
    // to 0 instead of vanishing. States that share a label are added up in one sample.
    std::map<std::string, std::uint64_t> byState;
    for (std::uint8_t s = asLoaded; s <= asRefused; ++s) byState[StateLabel(s)] = 0;
    for (const auto& robot : view.Robots) ++byState[StateLabel(robot.State)];
    w.Head("vesk_robots", "gauge", "Robots by connection state.");
    for (const auto& [state, n] : byState) w.Value("vesk_robots", Label("state", state), n);
    w.Head("vesk_robot_state", "gauge",
           "Each robot's connection state code: 0 loaded, 1 connected, 2 connecting, 3 verified, "
           "4 authenticating, 5 logged in, 6 suspended, 7 closed, 8 logged in elsewhere, 9 wrong "
           "password, 10 account locked, 11 unknown id, 12 login refused.");
    for (const auto& robot : view.Robots)
        w.Value("vesk_robot_state", Label("robot", robot.Id), static_cast<int>(robot.State));

    w.Head("vesk_logins_total", "counter", "Robot logins by result.");
    for (const auto& [result, n] : m.LoginsByResult())
        w.Value("vesk_logins_total", Label("result", result), n);
    w.Head("vesk_reconnects_total", "counter", "Failed or dropped connections by reason.");
    for (const auto& [reason, n] : m.ReconnectsByReason())
        w.Value("vesk_reconnects_total", Label("reason", reason), n);

    RobotCounters(w, view);

    w.Head("vesk_queue_length", "gauge", "Records waiting in each shared queue.");
    for (const auto& q : view.Queues)
        w.Value("vesk_queue_length", Label("queue", q.Name), q.Length);
    w.Head("vesk_queue_dropped_total", "counter",
           "Records dropped because a queue was full, by the kind of record.");
    for (const auto& q : view.Queues)
        for (std::size_t k = 0; k < q.Dropped.size(); ++k)
            w.Value(
                "vesk_queue_dropped_total",
                Label("queue", q.Name) + "," +
                    Label("kind", TIMBuffer::DropKindName(static_cast<TIMBuffer::TDropKind>(k))),
                q.Dropped[k]);

    w.Head("vesk_script_runs_total", "counter", "Runs of the Python script.");
    w.Value("vesk_script_runs_total", "", m.ScriptRuns.load());
    w.Head("vesk_script_errors_total", "counter", "Script runs that failed (timed out included).");
    w.Value("vesk_script_errors_total", "", m.ScriptErrors.load());
    w.Head("vesk_script_timeouts_total", "counter", "Script runs stopped at their time limit.");
    w.Value("vesk_script_timeouts_total", "", m.ScriptTimeouts.load());

    w.Head("vesk_aiml_reply_seconds", "histogram", "Time the AIML engine took per reply.");
    // Each stored bucket holds its own replies, while the format wants every bucket to include the
    // ones below it: stored 4, 3 and 1 are written as 4, 7 and 8. With 10 replies in all, +Inf is
    // 10, so 2 took longer than the last bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < TMetrics::kLatencyBounds.size(); ++i) {
        cumulative += m.AimlBuckets[i].load();
        // A stream keeps the bound short, 0.5 rather than the 0.500000 of std::to_string.
        std::ostringstream le;
        le << TMetrics::kLatencyBounds[i];
        w.Value("vesk_aiml_reply_seconds_bucket", Label("le", le.str()), cumulative);
    }
    const std::uint64_t replies = m.AimlReplies.load();
    // Read after the buckets, so +Inf never falls below the last bucket.
    w.Value("vesk_aiml_reply_seconds_bucket", Label("le", "+Inf"), std::max(replies, cumulative));
    w.Value("vesk_aiml_reply_seconds_sum", "", static_cast<double>(m.AimlNanos.load()) / 1e9);
    // The same maximum as the +Inf bucket, since the format requires the two to be equal.
    w.Value("vesk_aiml_reply_seconds_count", "", std::max(replies, cumulative));

    w.Head("vesk_users_saved_total", "counter", "User rows written to the database.");
    w.Value("vesk_users_saved_total", "", m.SavedUsers.load());
    w.Head("vesk_user_saves_total", "counter", "Save rounds of the users.");
    w.Value("vesk_user_saves_total", "", m.Saves.load());
    w.Head("vesk_user_save_seconds_total", "counter", "Time spent saving users.");
    w.Value("vesk_user_save_seconds_total", "", static_cast<double>(m.SaveNanos.load()) / 1e9);

    ProcessMetrics(w);
    return w.Text();
}

}  // namespace vesk
