#include "core/f_IMYahooContactInfo.hpp"

#include <algorithm>

#include "storage/TextCase.hpp"

namespace vesk {

std::string StripMarkup(std::string s) {
    if (s.empty()) return s;
    if (s.find("<ding>") == std::string::npos) {
        size_t tagStart = 0;
        bool tagOpen = false;
        size_t i = 0;
        while (i < s.size()) {
            if (s[i] == '<') {
                tagStart = i;
                tagOpen = true;
            } else if (s[i] == '>' && tagOpen) {
                s.erase(tagStart, i - tagStart + 1);
                tagOpen = false;
                i = 0;
                continue;
            }
            ++i;
        }
    }
    const std::string escape = "\x1b[";
    for (size_t p = s.find(escape); p != std::string::npos; p = s.find(escape)) {
        size_t m = s.find('m');
        if (m == std::string::npos) m = s.size() - 1;
        if (m < p)
            s.erase(m, 1);
        else
            s.erase(p, m - p + 1);
    }
    return s;
}

TStringList SplitParams(std::string_view text) {
    TStringList words;
    std::string s(TrimControl(text));
    if (s.empty()) return words;
    if (std::count(s.begin(), s.end(), '"') % 2 != 0) return words;

    bool inQuote = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') inQuote = !inQuote;
        if (!inQuote && s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') {
            s.erase(i, 1);
            continue;
        }
        ++i;
    }

    TStringList tokens;
    std::string current;
    for (char c : s) {
        if (c == ' ') {
            tokens.emplace_back(TrimControl(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.emplace_back(TrimControl(current));

    bool inGroup = false;
    std::string group;
    for (const auto& token : tokens) {
        if (inGroup) group += " " + token;
        if (!token.empty() && token.front() == '"' && !(inGroup && token == "\"")) {
            group = token.substr(1);
            inGroup = true;
        }
        if (!inGroup) words.push_back(token);
        if (inGroup && !group.empty() && group.back() == '"') {
            group.pop_back();
            words.push_back(group);
            inGroup = false;
        }
    }
    return words;
}

void TIMYahooContactInfo::SetMessage(const std::string& text) {
    RAWInstantMessage = text;
    MessageText = StripMarkup(text);
    ListParam = SplitParams(MessageText);
}

}  // namespace vesk
