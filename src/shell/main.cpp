#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "robots/HomeLock.hpp"
#include "shell/Admin.hpp"
#include "shell/BackupCommands.hpp"
#include "shell/CommandLine.hpp"
#include "shell/DatabaseCommands.hpp"
#include "shell/Desktop.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/FileModes.hpp"
#include "storage/HomeInit.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramFiles.hpp"
#include "vesk/Version.hpp"

namespace {

void PrintHelp() {
    std::cout
        << "Vesk " << vesk::kVersion << " - a robot server for the YMSG network\n"
        << "\n"
        << "Usage: vesk [--home DIR] [COMMAND ...]\n"
        << "\n"
        << "Roles:\n"
        << "  (none)                open the status window (needs a display)\n"
        << "  -service [--instance NAME]\n"
        << "                        run the robots in the foreground until SIGTERM or SIGINT; on\n"
        << "                        a PostgreSQL home as the fleet's instance NAME (default: the\n"
        << "                        host name)\n"
        << "  -install [-SILENT] [--user NAME] [--instance NAME]\n"
        << "                        write and enable the systemd unit VeskService (it runs as\n"
        << "                        the home's owner, or the user NAME, as the fleet's instance\n"
        << "                        NAME); not for the home the packaged unit vesk.service serves\n"
        << "  -uninstall [-SILENT]  disable and remove the systemd unit\n"
        << "  --init-home DIR       create a ready-made home (database, folders, samples)\n"
        << "\n"
        << "Administration:\n"
        << "  provider add --name N --host H --port P [--protocol V] [--socks-host H\n"
        << "               --socks-port P [--socks-version 4|5] [--socks-user U]]\n"
        << "               (SOCKS password asked; --protocol 10 for classic servers)\n"
        << "  provider set ID|NAME [--name ..] [--host ..] [--port ..] [--protocol ..]\n"
        << "               [--socks-host ..] [--socks-port ..] [--socks-version ..] [--socks-user "
           "..]\n"
        << "  provider list | provider remove ID|NAME\n"
        << "  account add --provider ID|NAME --robot ID --owner ID [--status TEXT]\n"
        << "              [--active true|false] [--invisible]        (password asked)\n"
        << "  account list | account remove ID|ROBOT\n"
        << "  account set ID|ROBOT [--owner ..] [--status ..] [--active ..] [--password]\n"
        << "  settings [KEY VALUE]  show the settings, or set one (RunMode 1 or 2, ...)\n"
        << "  status [--watch] [--local]\n"
        << "                        the robots' status as the running service publishes it; on\n"
        << "                        a PostgreSQL home every robot of the fleet with the instance\n"
        << "                        that runs it (--local: this machine's robots only)\n"
        << "  fleet [--watch]       a fleet's instances with their heartbeat age, robots and code\n"
        << "                        (instances silent for a day are dropped)\n"
        << "  fleet forget NAME     drop a stopped instance of the fleet at once\n"
        << "  db init               make (or upgrade) the tables of the home's PostgreSQL "
           "database\n"
        << "  db copy --to URL      copy this home's SQLite data into a PostgreSQL database\n"
        << "  backup FILE           a consistent copy of the database (also while the service\n"
        << "                        runs) with the pass phrase that reads its passwords, in one\n"
        << "                        file of mode 0600\n"
        << "  restore FILE          a backup into a new home (or one nothing has used yet)\n"
        << "  passphrase change [--ask]\n"
        << "                        re-encrypt every stored password under a new random pass\n"
        << "                        phrase (or one read like a password) and write it to "
           "vesk.conf\n"
        << "\n"
        << "  --home DIR            the home (default: $VESK_HOME, else "
        << vesk::ProgramFiles().DefaultHome << ")\n"
        << "  --log-stderr          copy every log line to stderr with its syslog priority\n"
        << "                        (\"<3>\" error, \"<4>\" warning, \"<6>\" information); on by\n"
        << "                        itself when stderr is the journal\n"
        << "  --version, --help\n"
        << "\n"
        << "Switches may start with \"-\" or \"/\" and are matched in any case. Passwords are\n"
        << "read from the terminal, or one line from standard input.\n"
        << "\n"
        << "Settings (vesk settings KEY VALUE; a running service reads them at its start):\n"
        << vesk::SettingsHelp();
}

std::string TemplateHome() {
    if (const char* dir = std::getenv("VESK_TEMPLATE_HOME"); dir && *dir) return dir;
    return vesk::ProgramFiles().TemplateHome;
}

// A new home from the template, with a copy of the login component.
void MakeHome(const std::string& dir) {
    std::vector<std::string> extra;
    const std::string& encrypt = vesk::ProgramFiles().LoginComponent;
    if (std::filesystem::exists(encrypt)) extra.push_back(encrypt);
    vesk::InitHome(dir, TemplateHome(), extra);
}

int InitHomeCommand(const std::string& dir) {
    MakeHome(dir);
    std::cout << "Home ready in " << std::filesystem::absolute(dir).string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_TIME, "");
    // Until the settings say otherwise, whatever Vesk creates is the owner's alone.
    vesk::UsePrivateFileModes(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const vesk::TCommandLine cmd = vesk::ParseCommandLine(args);
    try {
        if (cmd.Has("version")) {
            std::cout << "vesk " << vesk::kVersion << "\n";
            return 0;
        }
        if (cmd.Has("help")) {
            PrintHelp();
            return 0;
        }
        if (cmd.Has("init-home")) return InitHomeCommand(cmd.Value("init-home"));

        vesk::SetProgramDir(vesk::ResolveProgramDir(cmd.Value("home"), argv[0]));
        if (cmd.Has("install") || cmd.Has("uninstall")) {
            std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
            std::string text = cmd.Has("install")
                                   ? vesk::InstallService(exe, vesk::ProgramDir(),
                                                          cmd.Value("user"), cmd.Value("instance"))
                                   : vesk::UninstallService();
            if (!cmd.Has("silent")) std::cout << text << "\n";
            return 0;
        }
        // Taken before anything is loaded: a second service must not even save settings.
        std::optional<vesk::THomeLock> homeLock;
        if (cmd.Has("service")) {
            try {
                homeLock.emplace(vesk::ProgramDir());
            } catch (const std::exception&) {
                // No data folder: opening the database below says what is wrong with the home.
            }
            if (homeLock && !homeLock->TryTake(vesk::kServiceHolder)) {
                std::cerr << "vesk: " << vesk::HomeTakenText(vesk::ProgramDir(), homeLock->Holder())
                          << "\n";
                return 1;
            }
        }
        // Before the database is opened: it may have no tables yet.
        if (vesk::IsDatabaseCommand(cmd))
            return vesk::RunDatabaseCommand(cmd, std::cout, std::cerr);
        if (vesk::IsBackupCommand(cmd))
            return vesk::RunBackupCommand(cmd, std::cout, std::cerr, MakeHome);
        if (cmd.Has("service") || vesk::IsAdminCommand(cmd)) {
            // Under systemd the journal gets every entry; an administration command at a
            // terminal only when asked.
            if (cmd.Has("log-stderr") || (cmd.Has("service") && vesk::StderrIsJournal()))
                vesk::SetLogToStderr(true);
            const bool service = cmd.Has("service");
            vesk::TProcessInstances instances(service ? vesk::TProcessRole::Service
                                                      : vesk::TProcessRole::Administration);
            int code = service ? (vesk::PassPhraseFitsTheStoredPasswords()
                                      ? vesk::RunService(cmd.Value("instance"))
                                      : 1)
                               : vesk::RunAdmin(cmd, std::cin, std::cout, std::cerr);
            // What this run changed must reach the database; a lost save is a failed run.
            if (!instances.Close() && code == 0) code = 1;
            return code;
        }
        // No role and no command: the interactive program.
        if (cmd.Positional.empty() && std::all_of(cmd.Switches.begin(), cmd.Switches.end(),
                                                  [](const std::string& s) { return s == "home"; }))
            return vesk::RunDesktop(vesk::ProgramDir());
    } catch (const std::exception& e) {
        std::cerr << "vesk: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "vesk: nothing to do; see vesk --help\n";
    return 2;
}
