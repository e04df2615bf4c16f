#include "aiml/f_AIEngine.hpp"

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"

namespace vesk {

TAIEngine::TAIEngine(std::string home) : HomeDir(std::move(home)) {
    ElementFactory();  // built once for every engine, before the first template needs it
    AIMemory = std::make_unique<TAIMemory>();
    AISubstituter = std::make_unique<TAISimpleSubstituter>();
    PatternMatcher = std::make_unique<TPatternMatcher>();
    PatternMatcher->SetSets(&Sets);
    AIMLLoader = std::make_unique<TAIMLLoader>(HomeDir, *PatternMatcher, *AIMemory);
    TemplateProcessor = std::make_unique<TTemplateProcessor>();
    BotLoader =
        std::make_unique<TBotLoader>(*AIMemory, *AISubstituter, *AIMLLoader, SentenceSplitters);
}

TAIEngine::~TAIEngine() = default;

void TAIEngine::Load(const std::string& startupFile) {
    PatternMatcher->SetName(startupFile);
    BotLoader->Load(startupFile);
}

TMatch TAIEngine::MatchInput(std::string_view input) {
    TMatch match = PatternMatcher->MatchInput(input, *AIMemory);
    match.Engine = this;
    return match;
}

std::string TAIEngine::Process(TMatch& match) {
    match.Engine = this;
    return TemplateProcessor->Process(match);
}

}  // namespace vesk
