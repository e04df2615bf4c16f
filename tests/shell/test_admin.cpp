#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/Admin.hpp"
#include "shell/f_MainSrv.hpp"

using namespace vesk;
namespace fs = std::filesystem;

TEST(StatusView, DurationsShowDaysOnlyWhenThereAreAny) {
    struct Case {
        long long seconds;
        const char* text;
    };
    for (auto c : {Case{0, "0:0:0"}, Case{3725, "1:2:5"}, Case{86399, "23:59:59"},
                   Case{86400, "1 day - 0:0:0"}, Case{90061, "1 day - 1:1:1"},
                   Case{3 * 86400 + 61, "3 day - 0:1:1"}})
        EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

TEST(StatusView, LinesBecomeRowsWithTheWindowTexts) {
    std::string table =
        StatusTable({"bot1,owner1,1,3,12,0,3725", "bot2,,1,5,1,0,90061", "bot3,o,2,129,x,0,12"});
    std::istringstream lines(table);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        std::string joined, cell;
        while (cells >> cell) joined += (joined.empty() ? "" : "|") + cell;
        rows.push_back(joined);
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              "Robot|Owner|Provider|Status|Total|Message|Total|Block|Message|Total|Duration");
    EXPECT_EQ(rows[1], "bot1|owner1|Yahoo|Verifed|12|0|1:2:5");
    // An empty owner leaves its cell empty; the state code is read by its low seven bits.
    EXPECT_EQ(rows[2], "bot2|Yahoo|Login|1|0|1|day|-|1:1:1");
    EXPECT_EQ(rows[3], "bot3|o|2|Connected|x|0|0:0:12");
}

TEST(ServiceUnit, QuotesTheExecutableAndPassesTheHome) {
    const std::string text = ServiceUnitText("/opt/my vesk/vesk", "/srv/vesk home/");
    EXPECT_NE(text.find("Description=Providers connect Vesk to Yahoo Messenger , ...\n"),
              std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/my vesk/vesk\" -service\n"), std::string::npos);
    EXPECT_NE(text.find("Environment=\"VESK_HOME=/srv/vesk home/\"\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
}

TEST(ServiceUnit, InstallWritesAndUninstallRemovesTheUnit) {
    const fs::path dir = fs::temp_directory_path() / ("vesk-units-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("VESK_SYSTEMD_DIR", dir.c_str(), 1);
    const fs::path unit = dir / "VeskService.service";

    EXPECT_NE(InstallService("/usr/bin/vesk", "/srv/v/").find("installed"), std::string::npos);
    std::ifstream in(unit);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), ServiceUnitText("/usr/bin/vesk", "/srv/v/"));

    EXPECT_NE(UninstallService().find("uninstalled"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_NE(UninstallService().find("was not installed"), std::string::npos);
    ::unsetenv("VESK_SYSTEMD_DIR");
    fs::remove_all(dir);
}
