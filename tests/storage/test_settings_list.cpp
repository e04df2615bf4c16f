#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/OutsideSettings.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;

namespace {

// A table of the README: its head and its rows, each cell without blanks and backticks.
struct TReadmeTable {
    std::vector<std::string> Head;
    std::vector<std::pair<int, std::vector<std::string>>> Rows;  // README line, cells

    std::string Cell(const std::vector<std::string>& row, const std::string& column) const {
        const auto at = std::find(Head.begin(), Head.end(), column) - Head.begin();
        return static_cast<std::size_t>(at) < row.size() ? row[at] : "<no " + column + " column>";
    }
};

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

std::vector<TReadmeTable> ReadmeTables() {
    std::ifstream in(std::string(VESK_SOURCE_DIR) + "/README.md");
    std::vector<TReadmeTable> tables;
    bool inTable = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] != '|') {
            inTable = false;
        } else if (!inTable) {
            tables.push_back({Cells(line), {}});
            inTable = true;
        } else if (line.find("---") == std::string::npos) {
            tables.back().Rows.emplace_back(number, Cells(line));
        }
    }
    return tables;
}

// A key written exactly as stored.
const TSettingKey* Setting(const std::string& name) {
    const TSettingKey* key = FindSettingKey(name);
    return key && key->Name == name ? key : nullptr;
}

}  // namespace

// Every table whose first column names settings documents settings that exist, with their
// defaults, and every setting is in one of them.
TEST(SettingsList, TheReadmesTablesAndTheListAgree) {
    std::vector<std::string> documented;
    for (const TReadmeTable& table : ReadmeTables()) {
        if (std::none_of(table.Rows.begin(), table.Rows.end(),
                         [](const auto& row) { return Setting(row.second[0]) != nullptr; }))
            continue;
        for (const auto& [line, cells] : table.Rows) {
            const std::string where = cells[0] + " (README line " + std::to_string(line) + ")";
            const TSettingKey* key = Setting(cells[0]);
            if (!key) {
                ADD_FAILURE() << where << " is no setting";
                continue;
            }
            documented.push_back(cells[0]);
            const std::string text = table.Cell(cells, "Default");
            std::size_t used = 0;
            double stated = -1;
            try {
                stated = std::stod(text, &used);
            } catch (const std::exception&) {
            }
            EXPECT_TRUE(used == text.size() && stated == key->Default)
                << where << " says the default is \"" << text << "\"";
        }
    }
    for (const TSettingKey& key : SettingKeys())
        EXPECT_THAT(documented, ::testing::Contains(std::string(key.Name)))
            << key.Name << " is in no settings table of the README";
}

// The README's tables of vesk.conf keys (those with an Environment column) name keys the file
// takes, with the variable that overrides each.
TEST(SettingsList, TheReadmesVeskConfTablesNameKeysTheFileTakes) {
    int rows = 0;
    for (const TReadmeTable& table : ReadmeTables()) {
        if (std::find(table.Head.begin(), table.Head.end(), "Environment") == table.Head.end())
            continue;
        for (const auto& [line, cells] : table.Rows) {
            ++rows;
            const auto keys = OutsideKeys();
            const auto key = std::find_if(keys.begin(), keys.end(),
                                          [&](const TOutsideKey& k) { return k.Name == cells[0]; });
            if (key == keys.end()) {
                ADD_FAILURE() << cells[0] << " (README line " << line << ") is no key of vesk.conf";
                continue;
            }
            EXPECT_EQ(table.Cell(cells, "Environment"), key->Environment) << cells[0];
        }
    }
    EXPECT_GE(rows, 6);
}
