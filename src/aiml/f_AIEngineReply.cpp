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

const TAIStringTokenizer& TAIEngine::ClassicSplitters() const {
    if (!ClassicRead || ClassicRead->Delimiters() != SentenceSplitters)
        ClassicRead = std::make_unique<TAIStringTokenizer>(SentenceSplitters);
    return *ClassicRead;
}

TMatch TAIEngine::MatchInput(std::string_view input) {
    // A bot whose paths take any that (or topic) alike, and whose templates never read what
    // it took, is not given it: it could not change the match. What is given is read in place:
    // nothing changes the predicates while the search runs.
    auto reads = [this](int context) {
        return PatternMatcher->ReadsContext(context) ||
               (UserMatcher && UserMatcher->ReadsContext(context));
    };
    const std::string_view topic = reads(2) ? AIMemory->ViewVar("topic") : std::string_view();
    std::string_view that = reads(1) ? AIMemory->ViewVar("that") : std::string_view();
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
    thread_local std::string padded;
    padded.assign(" ").append(sentence).append(" ");
    AISubstituter->SubstituteInPlace(padded);
    StripPunctuation(padded, out);
}

std::string TAIEngine::Reply(std::string_view words,
                             const std::function<void(const TMatch&)>& onMatch) {
    // The words are joined by blanks before the substitutions: their find strings mark word
    // boundaries with blanks, which the line breaks between words would hide. The text is
    // read until the last sentence is answered; the room for it is the thread's, so a reply
    // that waits on a service keeps its own.
    thread_local std::string normal;
    normal.assign(" ").append(words).append(" ");
    AISubstituter->SubstituteInPlace(normal);

    if (Folder) {
        // Every sentence is answered, the replies joined; the substitutions were the input's
        // only, the reply stays as the templates wrote it.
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

    CollapseSpaceTrimmed(normal);
    std::string reply;
    auto answer = [&](std::string_view sentence) {
        TMatch match = MatchInput(TrimControl(sentence));
        if (onMatch) onMatch(match);
        reply = Process(match);
    };
    // Without splitter characters the whole text is one sentence (an empty set would split at
    // blanks, answering only the last word).
    if (SentenceSplitters.empty()) {
        if (!normal.empty()) answer(normal);
    } else {
        const TAIStringTokenizer& split = ClassicSplitters();
        std::size_t pos = 0;
        for (std::string_view s = split.Next(normal, pos); !s.empty(); s = split.Next(normal, pos))
            answer(s);
    }
    AISubstituter->SubstituteInPlace(reply);
    return reply;
}

std::string TAIEngine::ThatOf(std::string_view reply) const {
    if (SentenceSplitters.empty()) return std::string(reply);
    if (Folder) return std::string(Splitters().Last(reply));
    return std::string(ClassicSplitters().Last(reply));
}

}  // namespace vesk
