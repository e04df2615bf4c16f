#include "aiml/f_AIUtils.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "storage/TextCase.hpp"

namespace vesk {

// Length of the UTF-8 character at pos; 1 for a byte that does not start a valid one.
std::size_t Utf8CharLength(std::string_view text, std::size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 1 || pos + n > text.size()) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    return n;
}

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
        std::size_t n = Utf8CharLength(DelimiterSet, i);
        if (n == 1)
            AsciiSet[static_cast<unsigned char>(DelimiterSet[i])] = true;
        else
            WideSet.emplace_back(DelimiterSet.substr(i, n));
        i += n;
    }
    AsciiOnly = WideSet.empty();
    for (std::size_t c = 0x80; c < AsciiSet.size(); ++c) AsciiOnly = AsciiOnly && !AsciiSet[c];
    Split();
}

bool TAIStringTokenizer::IsDelimiterAt(std::string_view text, std::size_t pos,
                                       std::size_t& len) const {
    const auto first = static_cast<unsigned char>(text[pos]);
    if (first < 0x80) {
        len = 1;
        return AsciiSet[first];
    }
    len = Utf8CharLength(text, pos);
    if (len == 1) return AsciiSet[first];
    std::string_view ch = text.substr(pos, len);
    for (const auto& w : WideSet)
        if (w == ch) return true;
    return false;
}

std::string_view TAIStringTokenizer::Next(std::string_view text, std::size_t& pos) const {
    // An ASCII byte is told by the table alone; only other bytes ask IsDelimiterAt.
    auto delimiterAt = [&](std::size_t at, std::size_t& len) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            len = 1;
            return AsciiSet[c];
        }
        return IsDelimiterAt(text, at, len);
    };
    std::size_t len = 0;
    while (pos < text.size() && delimiterAt(pos, len)) pos += len;
    const std::size_t start = pos;
    while (pos < text.size() && !delimiterAt(pos, len)) pos += len;
    return text.substr(start, pos - start);
}

std::string_view TAIStringTokenizer::Last(std::string_view text) const {
    if (AsciiOnly) {
        // No byte of a multi-byte character can be a delimiter: the last run of other bytes.
        std::size_t end = text.size();
        while (end > 0 && AsciiSet[static_cast<unsigned char>(text[end - 1])]) --end;
        std::size_t start = end;
        while (start > 0 && !AsciiSet[static_cast<unsigned char>(text[start - 1])]) --start;
        return text.substr(start, end - start);
    }
    std::string_view last;
    std::size_t pos = 0;
    for (std::string_view s = Next(text, pos); !s.empty(); s = Next(text, pos)) last = s;
    return last;
}

void TAIStringTokenizer::Split() {
    TokenList.clear();
    std::size_t pos = 0;
    for (std::string_view t = Next(TextValue, pos); !t.empty(); t = Next(TextValue, pos))
        TokenList.emplace_back(t);
}

// ---- TAISimpleSubstituter ----

namespace {

// Text case-folded for comparison; Map gives, for every folded byte, the offset in the text of
// the character it came from (plus one entry for the end). ASCII text folds byte for byte and
// needs no map.
struct TFoldedText {
    std::string Text;
    std::vector<std::size_t> Map;
    bool Ascii = true;

    void Assign(std::string_view text) {
        Ascii = IsAscii(text);
        if (Ascii) {
            Text.resize(text.size());
            for (std::size_t i = 0; i < text.size(); ++i) Text[i] = AsciiLower(text[i]);
            return;
        }
        Text.clear();
        Map.clear();
        for (std::size_t p = 0; p < text.size();) {
            const char c = text[p];
            if (static_cast<unsigned char>(c) < 0x80) {  // folds to itself, lower-cased
                Text += AsciiLower(c);
                Map.push_back(p++);
                continue;
            }
            std::size_t n = Utf8CharLength(text, p);
            std::string f = Utf8Fold(text.substr(p, n));
            Text += f;
            Map.insert(Map.end(), f.size(), p);
            p += n;
        }
        Map.push_back(text.size());
    }
    std::size_t Original(std::size_t k) const { return Ascii ? k : Map[k]; }
};

}  // namespace

// A byte automaton over the folded find strings. Bytes that occur in no find string share
// class 0, which keeps the transition table small.
struct TAISimpleSubstituter::TAutomaton {
    std::array<std::uint8_t, 256> ClassOf{};
    // The class of each byte of a text as it would fold: ASCII text is scanned unfolded.
    std::array<std::uint8_t, 128> FoldedClassOf{};
    std::size_t Classes = 1;
    std::vector<std::int32_t> Next;       // state * Classes + class -> state
    std::vector<std::uint32_t> OutFirst;  // per state, into Out; size states + 1
    std::vector<std::uint32_t> Out;       // the pairs whose find string ends at a state

    explicit TAutomaton(const TStringList& finds) {
        for (const auto& f : finds)
            for (unsigned char c : f)
                if (ClassOf[c] == 0 && Classes < 256)
                    ClassOf[c] = static_cast<std::uint8_t>(Classes++);
        // The trie, with -1 for a missing edge.
        Next.assign(Classes, -1);
        std::vector<std::vector<std::uint32_t>> ends(1);
        for (std::size_t i = 0; i < finds.size(); ++i) {
            if (finds[i].empty()) continue;
            std::int32_t s = 0;
            for (unsigned char c : finds[i]) {
                std::size_t slot = static_cast<std::size_t>(s) * Classes + ClassOf[c];
                if (Next[slot] < 0) {
                    Next[slot] = static_cast<std::int32_t>(ends.size());
                    ends.emplace_back();
                    Next.resize(Next.size() + Classes, -1);
                }
                s = Next[static_cast<std::size_t>(s) * Classes + ClassOf[c]];
            }
            ends[static_cast<std::size_t>(s)].push_back(static_cast<std::uint32_t>(i));
        }
        // Breadth first: failure links turn the trie into a full transition table, and each
        // state's outputs take in those of its failure state.
        const std::size_t states = ends.size();
        std::vector<std::int32_t> fail(states, 0);
        std::vector<std::int32_t> order;
        order.reserve(states);
        for (std::size_t c = 0; c < Classes; ++c) {
            std::int32_t& t = Next[c];
            if (t < 0) {
                t = 0;
            } else {
                fail[static_cast<std::size_t>(t)] = 0;
                order.push_back(t);
            }
        }
        for (std::size_t head = 0; head < order.size(); ++head) {
            const auto s = static_cast<std::size_t>(order[head]);
            const auto& inherited = ends[static_cast<std::size_t>(fail[s])];
            ends[s].insert(ends[s].end(), inherited.begin(), inherited.end());
            for (std::size_t c = 0; c < Classes; ++c) {
                std::int32_t& t = Next[s * Classes + c];
                const std::int32_t viaFail = Next[static_cast<std::size_t>(fail[s]) * Classes + c];
                if (t < 0) {
                    t = viaFail;
                } else {
                    fail[static_cast<std::size_t>(t)] = viaFail;
                    order.push_back(t);
                }
            }
        }
        OutFirst.reserve(states + 1);
        for (const auto& e : ends) {
            OutFirst.push_back(static_cast<std::uint32_t>(Out.size()));
            Out.insert(Out.end(), e.begin(), e.end());
        }
        OutFirst.push_back(static_cast<std::uint32_t>(Out.size()));
        for (int c = 0; c < 128; ++c)
            FoldedClassOf[static_cast<std::size_t>(c)] =
                ClassOf[static_cast<unsigned char>(AsciiLower(static_cast<char>(c)))];
    }

    // Marks in found every pair whose find string occurs in folded; true when one does.
    bool Scan(std::string_view folded, std::vector<char>& found) const {
        std::size_t s = 0;
        bool any = false;
        for (unsigned char c : folded) {
            s = static_cast<std::size_t>(Next[s * Classes + ClassOf[c]]);
            for (std::uint32_t k = OutFirst[s]; k < OutFirst[s + 1]; ++k) {
                found[Out[k]] = 1;
                any = true;
            }
        }
        return any;
    }
    // Scan of a text not yet folded; false, and nothing marked, when it is not ASCII.
    bool ScanAscii(std::string_view text, std::vector<char>& found, bool& any) const {
        std::size_t s = 0;
        any = false;
        for (unsigned char c : text) {
            if (c >= 0x80) {
                if (any) std::fill(found.begin(), found.end(), 0);
                any = false;
                return false;
            }
            s = static_cast<std::size_t>(Next[s * Classes + FoldedClassOf[c]]);
            for (std::uint32_t k = OutFirst[s]; k < OutFirst[s + 1]; ++k) {
                found[Out[k]] = 1;
                any = true;
            }
        }
        return true;
    }
};

TAISimpleSubstituter::TAISimpleSubstituter() = default;
TAISimpleSubstituter::~TAISimpleSubstituter() = default;

void TAISimpleSubstituter::Clear() {
    std::lock_guard lock(BuildLock);
    Finds.clear();
    FoldedFinds.clear();
    Replaces.clear();
    Ready.store(nullptr, std::memory_order_release);
    Built.reset();
}

void TAISimpleSubstituter::AddSubstitution(std::string find, std::string replace) {
    std::lock_guard lock(BuildLock);
    FoldedFinds.push_back(Utf8Fold(find));
    Finds.push_back(std::move(find));
    Replaces.push_back(std::move(replace));
    Ready.store(nullptr, std::memory_order_release);
    Built.reset();
}

const TAISimpleSubstituter::TAutomaton& TAISimpleSubstituter::Automaton() const {
    if (const TAutomaton* ready = Ready.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(BuildLock);
    if (!Built) Built = std::make_unique<TAutomaton>(FoldedFinds);
    Ready.store(Built.get(), std::memory_order_release);
    return *Built;
}

std::string TAISimpleSubstituter::Substitute(std::string_view text) const {
    std::string result(text);
    SubstituteInPlace(result);
    return result;
}

void TAISimpleSubstituter::SubstituteInPlace(std::string& result) const {
    if (Finds.empty() || result.empty()) return;
    const TAutomaton& automaton = Automaton();
    // Kept per thread: every input passes here, mostly without a change.
    thread_local TFoldedText folded;
    thread_local std::vector<char> found;
    found.assign(Finds.size(), 0);
    // Most texts are ASCII and hold no find string: one pass over them tells, folding nothing.
    bool any = false;
    const bool ascii = automaton.ScanAscii(result, found, any);
    if (ascii && !any) return;
    folded.Assign(result);
    if (!ascii && !automaton.Scan(folded.Text, found)) return;
    std::string out;
    for (std::size_t i = 0; i < Finds.size(); ++i) {
        if (!found[i]) continue;
        // Each pair replaces every occurrence in the current text, the search going on after
        // the replaced occurrence, as if the pairs ran one after another over the whole text.
        const std::string& find = FoldedFinds[i];
        std::size_t pos = folded.Text.find(find);
        if (pos == std::string::npos) continue;
        out.clear();
        std::size_t copied = 0;
        while (pos != std::string::npos) {
            std::size_t from = folded.Original(pos), to = folded.Original(pos + find.size());
            out.append(result, copied, from - copied);
            out += Replaces[i];
            copied = to;
            pos = folded.Text.find(find, pos + find.size());
        }
        out.append(result, copied, std::string::npos);
        result.swap(out);
        if (result.empty()) break;
        // The replacement may have made occurrences of later pairs.
        folded.Assign(result);
        automaton.Scan(folded.Text, found);
    }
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
    if (s < buf.size() && IsXmlSpaceChar(buf[s])) return " " + parser.CurContent();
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

namespace {

// Writes text with its white space runs collapsed from w on (w may be text's own start);
// returns the end written. space: whether a blank was written last.
char* CollapseInto(std::string_view text, char* w, bool& space) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Most characters are above the blank: a run of them is copied with one comparison
        // each (nothing to copy while the text is written over itself unchanged).
        if (static_cast<unsigned char>(*p) > ' ') {
            if (w == p) {
                const char* const run = p;
                do ++p;
                while (p<end&& static_cast<unsigned char>(*p)> ' ');
                w += p - run;
            } else {
                do *w++ = *p++;
                while (p<end&& static_cast<unsigned char>(*p)> ' ');
            }
            space = false;
            continue;
        }
        const char c = *p++;
        const bool blank = IsXmlSpaceChar(c);
        if (!(blank && space)) *w++ = blank ? ' ' : c;
        space = blank;
    }
    return w;
}

// Cuts text to what TrimControl keeps of it.
void TrimInPlace(std::string& text) {
    const std::string_view kept = TrimControl(text);
    if (kept.size() == text.size()) return;  // mostly: a reply is trimmed already
    const auto begin = static_cast<std::size_t>(kept.data() - text.data());
    text.resize(begin + kept.size());
    if (begin > 0) text.erase(0, begin);
}

}  // namespace

std::string CollapseSpace(std::string_view text) {
    // Written through a pointer into room made once: every reply passes here several times.
    std::string out(text.size(), '\0');
    bool space = false;
    out.resize(static_cast<std::size_t>(CollapseInto(text, out.data(), space) - out.data()));
    return out;
}

void CollapseSpaceTrimmed(std::string& text) {
    bool space = false;
    text.resize(static_cast<std::size_t>(CollapseInto(text, text.data(), space) - text.data()));
    TrimInPlace(text);
}

std::string MessageWords(const TStringList& words) {
    std::size_t size = 0;
    for (const std::string& word : words) size += word.size() + 1;
    std::string out(size, '\0');
    char* w = out.data();
    bool space = false;
    for (const std::string& word : words) {
        w = CollapseInto(word, w, space);
        if (!space) *w++ = ' ';  // the line break that ends each word in the list's text
        space = true;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    TrimInPlace(out);
    return out;
}

}  // namespace vesk
