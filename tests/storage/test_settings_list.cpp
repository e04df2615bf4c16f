#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;

namespace {

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) {
        const auto first = cell.find_first_not_of(" `");
        const auto last = cell.find_last_not_of(" `");
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The README's tables whose first column names settings: key -> its Default cell, with the
// line of each row.
struct TReadmeRow {
    std::string Default;
    int Line;
};

std::multimap<std::string, TReadmeRow> SettingsTables(std::vector<std::string>& strangers) {
    std::ifstream in(std::string(VESK_SOURCE_DIR) + "/README.md");
    std::vector<std::pair<int, std::string>> table;
    std::multimap<std::string, TReadmeRow> rows;
    auto finish = [&] {
        if (table.size() < 3) return table.clear();
        const std::vector<std::string> head = Cells(table[0].second);
        std::vector<std::pair<int, std::vector<std::string>>> body;
        bool ours = false;
        for (std::size_t i = 2; i < table.size(); ++i) {
            body.emplace_back(table[i].first, Cells(table[i].second));
            ours = ours || FindSettingKey(body.back().second[0]) != nullptr;
        }
        table.clear();
        if (!ours) return;
        const auto column = std::find(head.begin(), head.end(), "Default") - head.begin();
        for (const auto& [line, cells] : body) {
            const bool known = FindSettingKey(cells[0]) &&
                               FindSettingKey(cells[0])->Name == std::string_view(cells[0]);
            if (!known)
                strangers.push_back(cells[0] + " (README line " + std::to_string(line) + ")");
            rows.emplace(cells[0], TReadmeRow{static_cast<std::size_t>(column) < cells.size()
                                                  ? cells[column]
                                                  : "<no Default column>",
                                              line});
        }
    };
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line[0] == '|')
            table.emplace_back(number, line);
        else
            finish();
    }
    finish();
    return rows;
}

}  // namespace

// The README documents every setting there is, with its default, and no setting that is not.
TEST(SettingsList, TheReadmesTablesAndTheListAgree) {
    std::vector<std::string> strangers;
    const auto rows = SettingsTables(strangers);
    EXPECT_THAT(strangers, ::testing::IsEmpty()) << "keys in the README that no setting has";
    for (const TSettingKey& key : SettingKeys()) {
        const std::string name(key.Name);
        const auto [first, last] = rows.equal_range(name);
        EXPECT_NE(first, last) << name << " is in no settings table of the README";
        for (auto it = first; it != last; ++it) {
            double stated = -1;
            try {
                std::size_t used = 0;
                stated = std::stod(it->second.Default, &used);
                if (used != it->second.Default.size()) stated = -1;
            } catch (const std::exception&) {
            }
            EXPECT_EQ(stated, key.Default) << name << ": README line " << it->second.Line
                                           << " says \"" << it->second.Default << "\"";
        }
    }
}
