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
#include "shell/CommandTable.hpp"
#include "shell/DatabaseCommands.hpp"
#include "shell/Desktop.hpp"
#include "shell/HomeOwner.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/FileModes.hpp"
#include "storage/HomeInit.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramFiles.hpp"
#include "vesk/Version.hpp"

namespace {

// The command a --help asks about: the words given, or the role switch; null for none.
const vesk::TCommandSpec* HelpTopic(const vesk::TCommandLine& cmd, std::vector<std::string> words) {
    if (!words.empty() && words[0] == "help") words.erase(words.begin());
    if (!words.empty()) return vesk::FindCommand(words);
    for (const char* role : {"service", "install", "uninstall", "init-home"})
        if (cmd.Has(role))
            return vesk::FindCommand(
                {std::string(role) == "init-home" ? "--init-home" : "-" + std::string(role)});
    return nullptr;
}

// -h, --help, help [COMMAND] and COMMAND --help.
int Help(const vesk::TCommandLine& cmd) {
    const vesk::TCommandSpec* topic = HelpTopic(cmd, cmd.Positional);
    const bool asked =
        !cmd.Positional.empty() && !(cmd.Positional[0] == "help" && cmd.Positional.size() == 1);
    if (!topic && asked) {
        // "vesk provider --help": the commands of that word.
        std::string family;
        for (const vesk::TCommandSpec& c : vesk::Commands())
            if (c.Words.starts_with(cmd.Positional.back() + " "))
                family += vesk::CommandHelp(c) + "\n";
        if (cmd.Positional.size() == (cmd.Positional[0] == "help" ? 2u : 1u) && !family.empty()) {
            std::cout << family;
            return 0;
        }
        std::cerr << "vesk: no command \"" << cmd.Positional.back() << "\"; see vesk --help\n";
        return 2;
    }
    std::cout << (topic ? vesk::CommandHelp(*topic)
                        : vesk::GlobalHelp(vesk::ProgramFiles().DefaultHome));
    return 0;
}

// A variable that is set but empty counts as not set, so the built-in template folder is used.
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
        // Help first: "--init-home --help" asks about --init-home.
        if (cmd.Has("help") || cmd.Has("h") ||
            (!cmd.Positional.empty() && cmd.Positional[0] == "help"))
            return Help(cmd);
        if (!cmd.Errors.empty()) {
            std::cerr << "vesk: " << cmd.Errors.front() << "; see vesk --help\n";
            return 2;
        }
        if (cmd.Has("version") || cmd.Has("v")) {
            std::cout << "vesk " << vesk::kVersion << "\n";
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
        // Root on a home of another user works as that user, so everything it writes stays the
        // owner's; before anything is opened.
        if (cmd.Has("service") || vesk::IsAdminCommand(cmd) || vesk::IsDatabaseCommand(cmd) ||
            vesk::IsBackupCommand(cmd))
            vesk::RunAsHomeOwner(vesk::ProgramDir());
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
