/*
 * Converts between a list of lines and one text, dropping the line breaks on the way in.
 */
#include "storage/StringList.hpp"

namespace vesk {

std::string ListText(const TStringList& list) {
    std::string out;
    for (const auto& line : list) {
        out += line;
        out += "\r\n";
    }
    return out;
}

void SetListText(TStringList& list, std::string_view text) {
    list.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        list.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Keeps a last line that has no break. A final break adds no empty line, so "a\r\n" gives one
    // line.
    if (start < text.size()) list.emplace_back(text.substr(start));
}

}  // namespace vesk
