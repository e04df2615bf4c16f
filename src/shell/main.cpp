#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "shell/CommandLine.hpp"
#include "vesk/Version.hpp"

namespace {

void PrintHelp() {
    std::cout << "Vesk " << vesk::kVersion << " - a robot server for the YMSG network\n"
              << "\n"
              << "Usage: vesk [--home DIR] SWITCH ...\n"
              << "\n"
              << "  -service            run the robots in the foreground until SIGTERM or SIGINT\n"
              << "  -install [-SILENT]  install and enable the systemd unit VeskService\n"
              << "  -uninstall [-SILENT] disable and remove the systemd unit\n"
              << "  --init-home DIR     create a ready-made home (database, folders, samples)\n"
              << "  --home DIR          use DIR as the home (default: $VESK_HOME, else the\n"
              << "                      executable's folder)\n"
              << "  --version           print the version\n"
              << "  --help              print this text\n"
              << "\n"
              << "Switches may start with \"-\" or \"/\" and are matched in any case.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_TIME, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    vesk::TCommandLine cmd = vesk::ParseCommandLine(args);
    if (cmd.Has("version")) {
        std::cout << "vesk " << vesk::kVersion << "\n";
        return 0;
    }
    if (cmd.Has("help") || args.empty()) {
        PrintHelp();
        return 0;
    }
    std::cerr << "vesk: nothing to do; see vesk --help\n";
    return 2;
}
