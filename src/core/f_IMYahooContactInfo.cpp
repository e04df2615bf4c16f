#include "core/f_IMYahooContactInfo.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <vector>

#include "core/YmsgWire.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

// Removes each "<" ... ">" pair, innermost first: a ">" closes the last "<" still open before it,
// and a ">" with no open "<" stays. One pass, with the open "<" kept on a stack.
std::string StripTags(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    std::vector<std::size_t> open;
    for (char c : s) {
        if (c == '>' && !open.empty()) {
            out.resize(open.back());
            open.pop_back();
            continue;
        }
        if (c == '<') open.push_back(out.size());
        out += c;
    }
    return out;
}

// Colour escapes: while the text holds ESC "[", the first "m" of the text goes when it comes
// before that ESC, else everything from the ESC to that "m" (to the end without one). Each step
// removes characters only, so the text is a linked list over the original positions; an ESC "["
// can only appear where a removal joins two characters.
std::string StripEscapes(const std::string& s) {
    const std::size_t n = s.size();
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> next(n), prev(n);
    std::vector<char> alive(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? none : i - 1;
    }
    std::size_t head = 0, tail = n - 1;
    auto escAt = [&](std::size_t i) {
        return i != none && alive[i] && s[i] == '\x1b' && next[i] < n && s[next[i]] == '[';
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> escapes;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (s[i] == '\x1b' && s[i + 1] == '[') escapes.push(i);
    auto erase = [&](std::size_t i) {
        alive[i] = 0;
        const std::size_t a = prev[i], b = next[i];
        (a == none ? head : next[a]) = b;
        (b == n ? tail : prev[b]) = a;
        if (escAt(a)) escapes.push(a);
    };
    std::size_t firstM = 0;
    while (true) {
        while (!escapes.empty() && !escAt(escapes.top())) escapes.pop();
        if (escapes.empty()) break;
        const std::size_t p = escapes.top();
        while (firstM < n && (!alive[firstM] || s[firstM] != 'm')) ++firstM;
        const std::size_t m = firstM < n ? firstM : tail;
        if (m < p) {
            erase(m);
            continue;
        }
        for (std::size_t i = p;;) {
            const std::size_t after = next[i];
            erase(i);
            if (i == m) break;
            i = after;
        }
    }
    std::string out;
    for (std::size_t i = head; i < n; i = next[i]) out += s[i];
    return out;
}

}  // namespace

std::string StripMarkup(std::string s) {
    if (s.find("<ding>") == std::string::npos) s = StripTags(s);
    if (s.find("\x1b[") != std::string::npos) s = StripEscapes(s);
    return s;
}

TStringList SplitParams(std::string_view text) {
    TStringList words;
    SplitParams(text, words);
    return words;
}

void SplitParams(std::string_view text, TStringList& words) {
    words.clear();
    // Scratch kept by each thread, so splitting a message allocates nothing but long words.
    thread_local std::string s;
    thread_local std::vector<std::string_view> tokens;
    thread_local std::string group;
    s.assign(TrimControl(text));
    if (s.empty()) return;

    bool inQuote = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') inQuote = !inQuote;
        if (!inQuote && s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') {
            s.erase(i, 1);
            continue;
        }
        ++i;
    }

    // Every blank ends a token (blanks inside quotes give empty ones); s stays as it is from
    // here, so the tokens can point into it.
    const std::string_view all = s;
    tokens.clear();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == ' ') {
            tokens.push_back(TrimControl(all.substr(begin, i - begin)));
            begin = i + 1;
        }
    if (begin < all.size()) tokens.push_back(TrimControl(all.substr(begin)));

    bool inGroup = false;
    group.clear();
    for (const std::string_view token : tokens) {
        if (inGroup) {
            group += ' ';
            group += token;
        }
        if (!token.empty() && token.front() == '"' && !(inGroup && token == "\"")) {
            group.assign(token.substr(1));
            inGroup = true;
        }
        if (!inGroup) words.emplace_back(token);
        if (inGroup && !group.empty() && group.back() == '"') {
            group.pop_back();
            words.emplace_back(group);
            inGroup = false;
        }
    }
    // A quote never closed takes the rest of the message as one word, so a stray quote
    // ("5 foot 11" tall", "hello \"world") still leaves the message its words.
    if (inGroup) words.emplace_back(group);
}

void TIMYahooContactInfo::SetMessage(std::string_view text) {
    RAWInstantMessage.assign(text.substr(0, Utf8Cut(text, kMessageTextLimit)));
    // A text without tags or colour escapes is its own plain form.
    if (RAWInstantMessage.find('<') == std::string::npos &&
        RAWInstantMessage.find("\x1b[") == std::string::npos)
        MessageText.assign(RAWInstantMessage);
    else
        MessageText = StripMarkup(RAWInstantMessage);
    SplitParams(MessageText, ListParam);
}

void TIMYahooContactInfo::Recycle() {
    TIMContactInfo::Recycle();
    ReceivedHeader = {};
    SendHeader = {};
    NextService = 0;
}

std::unique_ptr<TIMContactInfo> MakeContactInfo(std::uint8_t providerType, bool outgoingMessage) {
    if (providerType != ptYahoo) return std::make_unique<TIMContactInfo>();
    auto record = std::make_unique<TIMYahooContactInfo>();
    if (outgoingMessage) record->NextService = ysMessage;
    return record;
}

}  // namespace vesk
