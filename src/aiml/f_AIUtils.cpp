#include "aiml/f_AIUtils.hpp"

#include <cstdio>
#include <stdexcept>

#include "storage/TextCase.hpp"

namespace vesk {

std::string SentenceSplitters;
std::unique_ptr<TAISimpleSubstituter> AISubstituter;

namespace {

bool IsSpaceChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsAsciiText(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Length of the UTF-8 character at pos; 1 for a byte that does not start a valid one.
std::size_t CharLength(std::string_view text, std::size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 1 || pos + n > text.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

// ---- TAIStringTokenizer ----

TAIStringTokenizer::TAIStringTokenizer(std::string delimiters) {
    SetDelimiters(std::move(delimiters));
}

void TAIStringTokenizer::Tokenize(std::string text) {
    TextValue = std::move(text);
    Split();
}

void TAIStringTokenizer::SetDelimiters(std::string delimiters) {
    if (delimiters == DelimiterSet && !DelimiterSet.empty()) return;
    DelimiterSet = std::move(delimiters);
    if (DelimiterSet.empty()) DelimiterSet.push_back(' ');
    AsciiSet.fill(false);
    WideSet.clear();
    for (std::size_t i = 0; i < DelimiterSet.size();) {
        std::size_t n = CharLength(DelimiterSet, i);
        if (n == 1)
            AsciiSet[static_cast<unsigned char>(DelimiterSet[i])] = true;
        else
            WideSet.emplace_back(DelimiterSet.substr(i, n));
        i += n;
    }
    Split();
}

bool TAIStringTokenizer::IsDelimiterAt(std::string_view text, std::size_t pos,
                                       std::size_t& len) const {
    len = CharLength(text, pos);
    if (len == 1) return AsciiSet[static_cast<unsigned char>(text[pos])];
    std::string_view ch = text.substr(pos, len);
    for (const auto& w : WideSet)
        if (w == ch) return true;
    return false;
}

void TAIStringTokenizer::Split() {
    TokenList.clear();
    std::string_view text = TextValue;
    std::size_t pos = 0, len = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsDelimiterAt(text, pos, len)) pos += len;
        if (pos >= text.size()) break;
        std::size_t start = pos;
        while (pos < text.size() && !IsDelimiterAt(text, pos, len)) pos += len;
        TokenList.emplace_back(text.substr(start, pos - start));
    }
}

// ---- TAISimpleSubstituter ----

void TAISimpleSubstituter::AddSubstitution(std::string find, std::string replace) {
    FoldedFinds.push_back(Utf8Fold(find));
    Finds.push_back(std::move(find));
    Replaces.push_back(std::move(replace));
}

std::string TAISimpleSubstituter::Substitute(std::string_view text) const {
    std::string result(text);
    std::string folded, out;
    std::vector<std::size_t> map;  // folded offset -> original offset (code point starts)
    for (std::size_t i = 0; i < Finds.size(); ++i) {
        const std::string& find = FoldedFinds[i];
        if (find.empty() || result.empty()) continue;
        bool ascii = IsAsciiText(result);
        if (ascii) {
            folded = Utf8Fold(result);
        } else {
            folded.clear();
            map.clear();
            for (std::size_t p = 0; p < result.size();) {
                std::size_t n = CharLength(result, p);
                std::string f = Utf8Fold(std::string_view(result).substr(p, n));
                folded += f;
                map.insert(map.end(), f.size(), p);
                p += n;
            }
            map.push_back(result.size());
        }
        auto orig = [&](std::size_t k) { return ascii ? k : map[k]; };
        std::size_t pos = folded.find(find);
        if (pos == std::string::npos) continue;
        out.clear();
        std::size_t copied = 0;
        while (pos != std::string::npos) {
            std::size_t from = orig(pos), to = orig(pos + find.size());
            out.append(result, copied, from - copied);
            out += Replaces[i];
            copied = to;
            pos = folded.find(find, pos + find.size());
        }
        out.append(result, copied, std::string::npos);
        result.swap(out);
    }
    return result;
}

// ---- parser helpers ----

void SkipToEndTag(std::string_view name, TXmlParser& parser) {
    if (parser.CurPartType() == TXmlPartType::EmptyTag && parser.CurName() == name) return;
    int depth = 0;
    while (parser.Scan()) {
        auto type = parser.CurPartType();
        if (type == TXmlPartType::StartTag && parser.CurName() == name) {
            ++depth;
        } else if (type == TXmlPartType::EndTag && parser.CurName() == name) {
            if (depth == 0) return;
            --depth;
        }
    }
}

void SkipElement(TXmlParser& parser) {
    SkipToEndTag(std::string(parser.CurName()), parser);
}

std::string ContentText(const TXmlParser& parser) {
    if (parser.CurPartType() != TXmlPartType::Content) return parser.CurContent();
    std::string_view buf = parser.DocBuffer();
    std::size_t s = parser.CurStart();
    if (s < buf.size() && IsSpaceChar(buf[s])) return " " + parser.CurContent();
    return parser.CurContent();
}

void AppendLineToFile(const std::string& fileName, std::string_view line) {
    std::FILE* f = std::fopen(fileName.c_str(), "ab");
    if (!f) throw std::runtime_error("cannot open " + fileName + " for appending");
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size() &&
              std::fwrite("\r\n", 1, 2, f) == 2 && std::fflush(f) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write to " + fileName);
}

std::string CollapseSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (char c : text) {
        if (IsSpaceChar(c)) {
            if (!space) out.push_back(' ');
            space = true;
        } else {
            out.push_back(c);
            space = false;
        }
    }
    return out;
}

}  // namespace vesk
