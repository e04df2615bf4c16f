/*
 * Decides which systemd unit runs a given home. It finds the packaged unit file next to the
 * service program, reads VESK_HOME from it and compares that folder with the home asked about;
 * without a match the self-installed unit's name is the answer.
 */
#include "shell/ServiceUnit.hpp"

#include <filesystem>
#include <fstream>

#include "shell/f_MainSrv.hpp"
#include "storage/ProgramFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// VESK_HOME of an "Environment=" line, quoted or not; empty when the line sets something else.
std::string HomeOfEnvironmentLine(const std::string& line) {
    constexpr std::string_view key = "Environment=";
    if (line.rfind(key, 0) != 0) return {};
    std::string value = line.substr(key.size());
    // The quotes enclose the whole assignment, so they go before the name is checked:
    // "VESK_HOME=/srv/vesk" gives /srv/vesk.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    constexpr std::string_view name = "VESK_HOME=";
    if (value.rfind(name, 0) != 0) return {};
    return value.substr(name.size());
}

}  // namespace

std::string PackagedServiceHome(const std::string& executable) {
    // Two steps up from the program: /usr/bin/vesk gives /usr, so the folders tried are
    // /usr/lib/systemd/system and then /lib/systemd/system. A unit file that is absent simply
    // yields no lines.
    const fs::path prefix = fs::path(executable).lexically_normal().parent_path().parent_path();
    const std::string unit = std::string(kPackagedServiceName) + ".service";
    for (const fs::path& dir : {prefix / "lib/systemd/system", prefix / "../lib/systemd/system"}) {
        std::ifstream in(dir / unit);
        for (std::string line; std::getline(in, line);)
            if (std::string home = HomeOfEnvironmentLine(line); !home.empty())
                return home.back() == '/' ? home : home + "/";
    }
    return {};
}

bool SameFolder(const std::string& a, const std::string& b) {
    std::error_code ec;
    auto normal = [&](const std::string& dir) {
        fs::path path = fs::weakly_canonical(fs::absolute(dir), ec).lexically_normal();
        // A path ending in a slash has no file name; its parent is the same folder without the
        // slash, so /srv/vesk/ equals /srv/vesk.
        return path.has_filename() ? path : path.parent_path();
    };
    return normal(a) == normal(b);
}

std::string ServiceUnitFor(const std::string& home) {
    const std::string served = PackagedServiceHome(ProgramFiles().ServiceProgram);
    return !served.empty() && SameFolder(served, home) ? kPackagedServiceName : kServiceName;
}

}  // namespace vesk
