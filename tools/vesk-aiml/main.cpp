// vesk-aiml [--home DIR]: loads the home's "startup.xml" and chats with the bot. On a terminal
// it prompts; otherwise it prints one reply line for every line of standard input.

#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/ProgramDir.hpp"

namespace {

void Usage(std::ostream& out) {
    out << "usage: vesk-aiml [--home DIR]\n"
           "Chats with the AIML bot of a home (DIR, else $VESK_HOME, else the program's folder).\n"
           "On a terminal it prompts; otherwise it answers each input line with one line.\n";
}

std::string ReplyText(const vesk::TIMContactInfo& record) {
    if (record.Answers.empty()) return {};
    std::string line = record.Answers.back();
    const std::string prefix = vesk::AliceReplyPrefix;
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            home = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(std::cout);
            return 0;
        } else {
            std::cerr << "vesk-aiml: unknown argument '" << argv[i] << "'\n";
            Usage(std::cerr);
            return 2;
        }
    }
    try {
        vesk::SetProgramDir(vesk::ResolveProgramDir(home, argv[0]));
        vesk::TIMAlice alice(vesk::NewBuffer());
        const bool terminal = isatty(STDIN_FILENO) != 0;
        if (terminal) {
            std::cout << "Loaded " << (vesk::PatternMatcher ? vesk::PatternMatcher->Count() : 0)
                      << " categories from " << vesk::ProgramDir()
                      << "startup.xml. Ctrl-D ends the chat.\n";
        }
        // One user for the whole session.
        auto user = std::make_shared<vesk::TUserInfo>();
        std::string line;
        while (true) {
            if (terminal) std::cout << "You: " << std::flush;
            if (!std::getline(std::cin, line)) break;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            vesk::TIMContactInfo record;
            record.UserID = "console";
            record.Kind = vesk::mkMessage;
            record.IsAlice = true;
            record.MessageText = line;
            record.ListParam = vesk::SplitParams(line);
            record.UserInfo = user;
            alice.Respond(record);
            if (terminal)
                std::cout << "Alice: " << ReplyText(record) << "\n";
            else
                std::cout << ReplyText(record) << "\n" << std::flush;
        }
        if (terminal) std::cout << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vesk-aiml: " << e.what() << "\n";
        return 1;
    }
}
