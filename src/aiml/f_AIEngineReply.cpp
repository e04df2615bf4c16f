// An input's way through the engine: substitutions, sentences, matching and the reply's that.

#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AINormalizer.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

const TSentenceSplitters& TAIEngine::Splitters() const {
    if (SplittersRead.Text() != SentenceSplitters)
        SplittersRead = TSentenceSplitters(SentenceSplitters);
    return SplittersRead;
}

TMatch TAIEngine::MatchInput(std::string_view input) {
    // Read in place: nothing changes the predicates while the search runs.
    const std::string_view topic = AIMemory->ViewVar("topic");
    // A bot whose paths take any that alike, and whose templates never read what it took,
    // is not given the that: it could not change the match.
    const bool readsThat = PatternMatcher->ReadsThat() || (UserMatcher && UserMatcher->ReadsThat());
    std::string_view that = readsThat ? AIMemory->ViewVar("that") : std::string_view();
    if (Folder && !that.empty()) {
        if (that != ThatRaw) {
            NormalSentence(that, ThatNormal);
            ThatRaw = that;
        }
        that = ThatNormal;
    }
    // A user who learned nothing (nearly all) costs one pointer test.
    if (UserMatcher) {
        TMatch own = UserMatcher->MatchContext(input, that, topic);
        if (own.Matched()) {
            own.Engine = this;
            return own;
        }
    }
    TMatch match = PatternMatcher->MatchContext(input, that, topic);
    match.Engine = this;
    return match;
}

void TAIEngine::NormalSentence(std::string_view sentence, std::string& out) const {
    std::string padded;
    padded.reserve(sentence.size() + 2);
    padded.append(" ").append(sentence).append(" ");
    StripPunctuation(AISubstituter->Substitute(padded), out);
}

std::string TAIEngine::Reply(std::string_view words,
                             const std::function<void(const TMatch&)>& onMatch) {
    // The words are joined by blanks before the substitutions: their find strings mark word
    // boundaries with blanks, which the line breaks between words would hide.
    std::string normal;
    normal.reserve(words.size() + 2);
    normal.append(" ").append(words).append(" ");
    normal = AISubstituter->Substitute(normal);

    if (Folder) {
        // Every sentence is answered, the replies joined; the substitutions were the input's
        // only, the reply stays as the templates wrote it. The room for a sentence is the
        // thread's: a reply that waits on a service keeps its own.
        thread_local std::string sentence;
        const TSentenceSplitters& split = Splitters();
        std::string reply;
        std::size_t pos = 0;
        for (std::string_view s = split.Next(normal, pos); !s.empty();
             s = split.Next(normal, pos)) {
            StripPunctuation(s, sentence);
            TMatch match = MatchInput(sentence);
            if (onMatch) onMatch(match);
            const std::string part = Process(match);
            if (part.empty()) continue;
            if (!reply.empty()) reply += ' ';
            reply += part;
        }
        return reply;
    }

    normal = std::string(TrimControl(CollapseSpace(normal)));
    // Without splitter characters the whole text is one sentence (an empty set would split at
    // blanks, answering only the last word).
    TStringList single;
    const TStringList* sentences = &single;
    if (SentenceSplitters.empty()) {
        if (!normal.empty()) single.push_back(normal);
    } else {
        // Each worker thread has its own: a reply waiting on a service keeps its sentences.
        thread_local TAIStringTokenizer tokenizer;
        tokenizer.SetDelimiters(SentenceSplitters);
        tokenizer.Tokenize(normal);
        sentences = &tokenizer.Tokens();
    }
    std::string reply;
    for (const std::string& sentence : *sentences) {
        TMatch match = MatchInput(TrimControl(sentence));
        if (onMatch) onMatch(match);
        reply = Process(match);
    }
    return AISubstituter->Substitute(reply);
}

std::string TAIEngine::ThatOf(std::string_view reply) const {
    if (SentenceSplitters.empty()) return std::string(reply);
    if (Folder) return std::string(Splitters().Last(reply));
    // Each worker thread has its own: a reply waiting on a service keeps its state.
    thread_local TAIStringTokenizer tokenizer;
    tokenizer.SetDelimiters(SentenceSplitters);
    tokenizer.Tokenize(std::string(reply));
    return tokenizer.LastToken();
}

}  // namespace vesk
