#include "shell/f_MainSrv.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <asio.hpp>

#include "robots/RobotsHost.hpp"
#include "shell/MetricsServer.hpp"
#include "shell/RobotsSettings.hpp"
#include "shell/ServiceUnit.hpp"
#include "shell/StartUp.hpp"
#include "shell/SystemdNotify.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "vesk/UnitSandbox.hpp"

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

bool RedirectedUnitDir() {
    const char* dir = std::getenv("VESK_SYSTEMD_DIR");
    return dir && *dir;
}

// A quoted word of a unit file: C escapes for quotes and backslashes, "%%" for a literal "%"
// (systemd's specifiers), and "$$" in command lines (its variable expansion).
std::string Quote(const std::string& text, bool command = false) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && command) out += '$';
        out += c;
    }
    return out + "\"";
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

// Runs systemctl with the arguments and waits; a missing systemctl is not an error.
void Systemctl(const std::vector<std::string>& args) {
    if (RedirectedUnitDir()) return;
    const char* path = "/usr/bin/systemctl";
    if (::access(path, X_OK) != 0) path = "/bin/systemctl";
    if (::access(path, X_OK) != 0) return;
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The shared sandbox lines for a unit serving home. A home below the folders ProtectHome= hides
// gets an empty read-only view of them with only the home bound in.
std::string SandboxLines(const std::string& home) {
    std::string lines = kUnitSandbox;
    for (const char* hidden : {"/home/", "/root/", "/run/user/"}) {
        if (home.rfind(hidden, 0) != 0) continue;
        const std::string line = "ProtectHome=yes\n";
        if (const auto at = lines.find(line); at != std::string::npos)
            lines.replace(at, line.size(), "ProtectHome=tmpfs\nBindPaths=" + Quote(home) + "\n");
        break;
    }
    return lines;
}

fs::path UnitPath() {
    return fs::path(SystemdUnitDir()) / (std::string(kServiceName) + ".service");
}

}  // namespace

std::string SystemdUnitDir() {
    if (RedirectedUnitDir()) return std::getenv("VESK_SYSTEMD_DIR");
    return "/etc/systemd/system";
}

std::string ServiceUnitText(const std::string& executable, const std::string& home,
                            const std::string& user, const std::string& group,
                            const std::string& instance) {
    std::string text = "[Unit]\n";
    text += "Description=" + std::string(kServiceDescription) + "\n";
    text += "After=network-online.target\nWants=network-online.target\n\n";
    // Ready once the robots are started; restarted when the network loop or the dispatcher
    // stops making progress (no watchdog ping for WatchdogSec).
    text += "[Service]\nType=notify\nNotifyAccess=main\nWatchdogSec=60\n";
    text += "User=" + user + "\nGroup=" + group + "\n";
    text += "Environment=" + Quote("VESK_HOME=" + home) + "\n";
    text += "ExecStart=" + Quote(executable, true) + " -service";
    if (!instance.empty()) text += " --instance " + Quote(instance, true);
    text += "\n";
    text += "ExecReload=/bin/kill -HUP $MAINPID\n";
    text += "Restart=on-failure\nTimeoutStopSec=30\nLimitNOFILE=65536\n";
    text += SandboxLines(home);
    text += "ReadWritePaths=" + Quote(home) + "\n\n";
    text += "[Install]\nWantedBy=multi-user.target\n";
    return text;
}

std::string InstallService(const std::string& executable, const std::string& home,
                           const std::string& user, const std::string& instance) {
    for (char c : home + executable + instance)
        if (static_cast<unsigned char>(c) < 0x20)
            throw std::runtime_error(
                "A path or name with control characters cannot go into a unit file");
    // A second unit on the same home would fail on the home's service lock.
    if (const std::string served = PackagedServiceHome(executable);
        !served.empty() && SameFolder(served, home))
        throw std::runtime_error("The home " + home + " is served by the packaged unit " +
                                 kPackagedServiceName +
                                 ".service: use sudo systemctl enable --now " +
                                 kPackagedServiceName + " instead of -install");
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("The home " + home + " does not exist");
    const std::string database = HomeDatabaseFile(home);
    if (!fs::exists(database))
        throw std::runtime_error("The home " + home + " has no database (" + database +
                                 "); make one with vesk --init-home " + home);
    std::string runAs = UserName(st.st_uid);
    std::string group = GroupName(st.st_gid);
    if (!user.empty()) {
        const passwd* pw = ::getpwnam(user.c_str());
        if (!pw) throw std::runtime_error("No user \"" + user + "\" on this system");
        runAs = pw->pw_name;
        group = GroupName(pw->pw_gid);
    }
    const fs::path unit = UnitPath();
    {
        std::ofstream out(unit, std::ios::trunc);
        out << ServiceUnitText(executable, home, runAs, group, instance);
        if (!out.flush()) throw std::runtime_error("Cannot write " + unit.string());
    }
    Systemctl({"daemon-reload"});
    Systemctl({"enable", kServiceName});
    return "Service " + std::string(kServiceName) + " installed (" + unit.string() + "), runs as " +
           runAs + ".";
}

std::string UninstallService() {
    const fs::path unit = UnitPath();
    Systemctl({"disable", kServiceName});
    std::error_code ec;
    bool removed = fs::remove(unit, ec);
    if (ec) throw std::runtime_error("Cannot remove " + unit.string() + ": " + ec.message());
    Systemctl({"daemon-reload"});
    return removed ? "Service " + std::string(kServiceName) + " uninstalled."
                   : "Service " + std::string(kServiceName) + " was not installed.";
}

int RunService(const std::string& instance) {
    // A thousand robots need more than the usual 1024 descriptors.
    RaiseOpenFileLimit();
    WarnAboutHomeSafety();
    const TRobotsConfig config = ProcessRobotsConfig();
    SetLogDebug(config.LogDebug);
    asio::io_context io;
    TRobotsHost host(io, rmService, config, *IMDatabase, ProcessLog(), ProcessTotals(), instance);
    TSystemdNotifier notifier(io, host.Robots(), config.DispatcherStuckLimit());
    std::optional<TMetricsServer> metrics;
    int exitCode = 0;
    // SIGHUP (systemctl reload) reopens the log file and reads the script, the bot and the
    // plug-in again.
    asio::signal_set hangups(io, SIGHUP);
    std::function<void()> awaitHangup = [&] {
        hangups.async_wait([&](const std::error_code& ec, int) {
            if (ec) return;
            notifier.Reloading();
            // A log file moved away (logrotate) is made anew by its name.
            ProcessLog().ReopenFile();
            try {
                host.Reload(ReloadedAimlSettings(config.Home, ProcessLog()));
            } catch (const std::exception& e) {
                IMLog(std::string("Error while reloading: ") + e.what(), TLogSeverity::Error);
            }
            notifier.Reloaded();
            awaitHangup();
        });
    };
    awaitHangup();
    asio::signal_set signals(io, SIGTERM, SIGINT);
    std::function<void()> stop = [&] {
        // A second signal during the stop takes the default action and ends the process.
        signals.clear();
        hangups.cancel();
        notifier.Stopping();
        metrics.reset();
        try {
            host.Stop();
        } catch (const std::exception& e) {
            IMLog(std::string("Error while stopping the robots: ") + e.what(), TLogSeverity::Error);
            exitCode = 1;
        }
        io.stop();
    };
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) stop();
    });
    // Two processes under one instance name would throw each other's robots out.
    host.OnInstanceRefused([&](const std::string& line) {
        if (!LogToStderr()) std::fprintf(stderr, "vesk: %s\n", line.c_str());
        stop();
        exitCode = 1;
    });
    asio::post(io, [&] {
        try {
            // With another host's run mode nothing starts and the service idles until stopped.
            if (!host.Start() && config.RunMode == rmApplication) {
                const char* text =
                    "RunMode is 1 (Application): the desktop program runs the robots in this "
                    "mode, so this service starts none";
                IMLog(text);
                if (!LogToStderr()) std::fprintf(stderr, "vesk: %s\n", text);
            }
            // Off unless asked for; a bad address is logged and the robots run on without it.
            if (const std::string& address = config.MetricsAddress; !address.empty()) {
                try {
                    metrics.emplace(
                        io, [&robots = host.Robots()] { return ViewOf(robots); }, address);
                    IMLog("Metrics served on " + address.substr(0, address.rfind(':')) + ":" +
                          std::to_string(metrics->Port()) + "/metrics (at most " +
                          std::to_string(metrics->ConnectionLimit()) + " clients at once)");
                } catch (const std::exception& e) {
                    IMLog(e.what(), TLogSeverity::Error);
                }
            }
            notifier.Ready();
        } catch (const std::exception& e) {
            IMLog(std::string("Cannot start the robots: ") + e.what(), TLogSeverity::Error);
            std::fprintf(stderr, "vesk: cannot start the robots: %s\n", e.what());
            exitCode = 1;
            signals.clear();
            hangups.cancel();
            io.stop();
        }
    });
    io.run();
    return exitCode;
}

}  // namespace vesk
