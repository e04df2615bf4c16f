#pragma once

// A private PostgreSQL 15 server for the tests: its own data folder under /tmp, a unix socket
// in that folder only (no TCP), run as an unprivileged user when the tests run as root, stopped
// and removed at the end. initdb runs once per machine and user (a template folder copied for each
// server), so a server starts in about a second.

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::test {

class TPostgresServer {
  public:
    static constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";
    static constexpr int kPort = 5432;  // only names the socket file in the private folder

    // Throws with the reason (and the server's log) when the server cannot start, so a test
    // that needs it fails instead of skipping.
    TPostgresServer() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "vesk-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Dir = pattern;
        try {
            Start();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~TPostgresServer() { Stop(); }
    TPostgresServer(const TPostgresServer&) = delete;
    TPostgresServer& operator=(const TPostgresServer&) = delete;

    // The URL of a database on this server (user vesk, no password: the server trusts its
    // private socket).
    std::string Url(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + Dir + "&port=" + std::to_string(kPort) +
               "&user=vesk";
    }

    // A new empty database; its name is returned.
    std::string CreateDatabase() {
        const std::string name = "vesk" + std::to_string(++Databases);
        Exec("postgres", "CREATE DATABASE " + name);
        return name;
    }

    // Runs one statement on a database as the superuser; throws with the server's message.
    void Exec(const std::string& database, const std::string& sql) const {
        PGconn* conn = PQconnectdb(Url(database).c_str());
        std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
        if (PQstatus(conn) != CONNECTION_OK)
            throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn));
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        std::string error = PQresultErrorMessage(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw std::runtime_error(sql + ": " + error);
    }

    // The first column of the first row of sql as text ("" when no row).
    std::string Value(const std::string& database, const std::string& sql) const {
        PGconn* conn = PQconnectdb(Url(database).c_str());
        std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
        PGresult* result = PQexec(conn, sql.c_str());
        std::string value;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        else if (PQresultStatus(result) != PGRES_TUPLES_OK)
            value = std::string("error: ") + PQresultErrorMessage(result);
        PQclear(result);
        return value;
    }

    // Stops the server (fast shutdown) and waits for it; Resume starts it again on the same
    // data, for outage tests.
    void Pause() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGINT);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
    void Resume() {
        if (Pid <= 0) Launch();
    }

    const std::string& Folder() const { return Dir; }

  private:
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The user the server runs as: the tests' own, or nobody when they run as root (the
    // server refuses to run as root).
    static bool AsRoot() { return ::geteuid() == 0; }

    static int Run(std::vector<std::string> argv, const std::string& log) {
        if (AsRoot()) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) throw std::runtime_error("no user nobody to run PostgreSQL as");
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
        }
        return Spawn(argv, log, true);
    }

    // Starts argv with its output appended to log; waits for it when wait is set.
    static int Spawn(const std::vector<std::string>& argv, const std::string& log, bool wait) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        if (!wait) return pid;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    void GiveToServerUser(const std::string& path) const {
        if (!AsRoot()) return;
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            throw std::runtime_error("cannot give " + path + " to nobody");
    }

    // initdb once; later servers copy the template.
    std::string Template() const {
        namespace fs = std::filesystem;
        // Under /tmp: the server's user must reach it, which a build tree may not allow.
        const std::string root =
            (fs::temp_directory_path() / ("vesk-test-postgres-" + std::to_string(::getuid())))
                .string();
        fs::create_directories(root);
        const std::string lockFile = root + "/lock";
        struct TLockFile {
            int Fd;
            ~TLockFile() {
                if (Fd >= 0) ::close(Fd);  // closing releases the lock
            }
        } lock{::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
        if (lock.Fd < 0 || ::flock(lock.Fd, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + root);
        const std::string data = root + "/template";
        if (fs::exists(data + "/PG_VERSION")) return data;
        // Made aside and renamed when whole, so an interrupted initdb is never used.
        const std::string making = root + "/template.new";
        fs::remove_all(making);
        fs::create_directories(making);
        fs::permissions(root,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        GiveToServerUser(making);
        const std::string log = root + "/initdb.log";
        const int rc = Run({std::string(kBinDir) + "initdb", "-D", making, "-U", "vesk",
                            "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                           log);
        if (rc != 0) {
            fs::remove_all(making);
            throw std::runtime_error("initdb failed (" + std::to_string(rc) + "): " + ReadAll(log));
        }
        fs::remove_all(data);
        fs::rename(making, data);
        return data;
    }

    void Start() {
        namespace fs = std::filesystem;
        const std::string source = Template();
        // The folder holds the socket; the server's user must enter it.
        fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        GiveToServerUser(Dir);
        if (Spawn({"/bin/cp", "-a", source, Dir + "/data"}, Dir + "/cp.log", true) != 0)
            throw std::runtime_error("cannot copy the template: " + ReadAll(Dir + "/cp.log"));
        Launch();
    }

    void Launch() {
        const std::string log = Dir + "/server.log";
        std::vector<std::string> argv = {std::string(kBinDir) + "postgres",
                                         "-D",
                                         Dir + "/data",
                                         "-k",
                                         Dir,
                                         "-p",
                                         std::to_string(kPort),
                                         "-c",
                                         "listen_addresses=",
                                         "-c",
                                         "fsync=off",
                                         "-c",
                                         "synchronous_commit=off",
                                         "-c",
                                         "full_page_writes=off",
                                         "-c",
                                         "shared_buffers=16MB",
                                         "-c",
                                         "max_connections=200"};
        if (AsRoot()) {
            const passwd* nobody = ::getpwnam("nobody");
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
        }
        Pid = Spawn(argv, log, false);
        // Ready when it answers; a generous limit, the machine may be busy.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (PQping(Url("postgres").c_str()) == PQPING_OK) return;
            int status = 0;
            if (::waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                throw std::runtime_error("PostgreSQL ended at start: " + ReadAll(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("PostgreSQL did not answer within 60 s: " + ReadAll(log));
    }

    void Stop() {
        Pause();
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }

    std::string Dir;
    pid_t Pid = -1;
    int Databases = 0;
};

}  // namespace vesk::test
