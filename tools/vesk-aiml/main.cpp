// vesk-aiml [--home DIR] [--bot DIR] [--trace] [--seed N] [--bench FILE]: loads the home's
// "startup.xml" (or a bot folder) and chats with the bot. On a terminal it prompts; otherwise it
// prints one reply line for every line of standard input. What was loaded, and every load warning,
// goes to standard error.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIElements.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace {

namespace fs = std::filesystem;

// What the engine logs (load warnings, a stopped search) is told on standard error.
class TStderrLog : public vesk::TLogSink {
  public:
    void Log(const std::string& message, vesk::TLogSeverity severity) override {
        // Debug messages are dropped; of the rest, Event is marked "log: " and any other severity
        // "warning: ".
        if (severity == vesk::TLogSeverity::Debug) return;
        std::cerr << (severity != vesk::TLogSeverity::Event ? "warning: " : "log: ") << message
                  << "\n";
    }
};

// The engine's settings from the home's vesk.conf; a file that cannot be read leaves the
// defaults.
vesk::TAIEngineSettings EngineSettings(const std::string& home, vesk::TLogSink& log) {
    // Both the reading and the conversion of the settings are inside the try, so a failure in
    // either ends in the defaults and the program still starts.
    try {
        const vesk::TOutsideSettings conf = vesk::ReadOutsideSettings(home);
        return vesk::AimlSettingsOf(conf.AimlLearnLimit, conf.AimlSraixUrl, conf.AimlSraixTimeout);
    } catch (const std::exception& e) {
        log.Log(std::string("AIML engine settings: ") + e.what() + "; the defaults hold",
                vesk::TLogSeverity::Error);
        return {};
    }
}
using Clock = std::chrono::steady_clock;

// The caller picks the stream: standard output when help was asked for, standard error after a
// wrong argument.
void Usage(std::ostream& out) {
    out << "usage: vesk-aiml [--home DIR] [--bot DIR] [--trace] [--seed N] [--bench FILE]\n"
           "Chats with the AIML bot of a home (DIR, else $VESK_HOME, else vesk's default home).\n"
           "On a terminal it prompts; otherwise it answers each input line with one line.\n"
           "  --bot DIR     the bot folder DIR (aiml/, sets/, maps/, substitutions/, system/)\n"
           "                instead of the home's startup.xml\n"
           "  --trace       after each reply, print the pattern, that, topic and file matched\n"
           "  --seed N      make <random> choices repeatable\n"
           "  --bench FILE  answer every line of FILE, print replies/s and p50/p99 latency\n";
}

// Takes the last answer of the record and cuts the reply prefix off its front, if it is there.
// With no answers it gives an empty string, so the caller still prints a line and replies stay in
// step with the input.
std::string ReplyText(const vesk::TIMContactInfo& record) {
    if (record.Answers.empty()) return {};
    std::string line = record.Answers.back();
    const std::string prefix = vesk::AliceReplyPrefix;
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    return line;
}

// "PATTERN <that> THAT <topic> TOPIC" split into its three parts.
void PrintTrace(const vesk::TMatch& match, const vesk::TAIEngine& engine) {
    if (!match.Matched()) {
        std::cerr << "trace: no category matched\n";
        return;
    }
    const std::string pattern = match.Pattern();
    // The tags are searched in a lower-case copy and the parts are cut from the original. Lowering
    // goes byte by byte and keeps the length, so positions found in one hold in the other.
    std::string lower = pattern;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t that = lower.find("<that>"), topic = lower.find("<topic>");
    // Cuts out [from, to) and trims its blanks; a missing tag gives "*". For "HI <that> OK <topic>
    // PETS" the tags are at 3 and 13, so the ranges are 0 to 3, 9 to 13 and 20 to the end, giving
    // HI, OK and PETS.
    auto part = [&](std::size_t from, std::size_t to) {
        if (from == std::string::npos) return std::string("*");
        std::string s = pattern.substr(from, to == std::string::npos ? to : to - from);
        // A part of blanks alone is emptied here; the next line then finds nothing, and npos + 1
        // wraps to 0, which is a valid place to erase from.
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    // The 6 and 7 are the lengths of "<that>" and "<topic>". Template is dereferenced here, which
    // relies on the early return for a match that found nothing.
    std::cerr << "trace: pattern \"" << part(0, that) << "\" that \""
              << part(that == std::string::npos ? that : that + 6, topic) << "\" topic \""
              << part(topic == std::string::npos ? topic : topic + 7, std::string::npos)
              << "\" file " << engine.AIMLLoader->FileOf(*match.Template) << "\n";
}

// The line goes in twice, whole as MessageText and split as ListParam, and the two must come from
// the same text. The user object is shared with the caller, not made anew.
void FillMessage(vesk::TIMContactInfo& record, const std::string& line,
                 const vesk::TUserInfoPtr& user) {
    record.UserID = "console";
    record.Kind = vesk::mkMessage;
    record.IsAlice = true;
    record.MessageText = line;
    record.ListParam = vesk::SplitParams(line);
    record.UserInfo = user;
}

// Answers the lines of the file in order as one user and prints the timings. The return value
// becomes the program's exit code. The file is read whole before the clock starts, so disk time is
// not counted.
int Bench(vesk::TIMAlice& alice, const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "vesk-aiml: cannot read " << file << "\n";
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        // getline removes the line feed but leaves the carriage return of a file with CR LF line
        // ends. Blank lines are kept and answered like the others.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
    }
    auto user = std::make_shared<vesk::TUserInfo>();
    std::vector<double> micros;
    // Reserving up front keeps the list from growing inside the timed loop.
    micros.reserve(lines.size());
    const auto start = Clock::now();
    for (const auto& line : lines) {
        vesk::TIMContactInfo record;
        FillMessage(record, line, user);
        // The latency covers Respond alone; filling the record counts only towards the total time
        // and so towards replies per second.
        const auto t0 = Clock::now();
        alice.Respond(record);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The percentiles below are read by position, so the times have to be in order first.
    std::sort(micros.begin(), micros.end());
    // Picks the entry at q * (n - 1), rounded down: with 200 lines p50 is entry 99 and p99 is
    // entry 197. The empty check comes first because the size is unsigned and taking 1 from 0
    // would wrap.
    auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    std::cout << lines.size() << " replies in " << seconds
              << " s: " << (seconds > 0 ? static_cast<double>(lines.size()) / seconds : 0.0)
              << " replies/s, p50 " << at(0.50) << " us, p99 " << at(0.99) << " us\n";
    return 0;
}

}  // namespace

// Exit codes are 0 for a normal end or help, 1 when the home, bot or bench file cannot be used or
// an exception arrives, and 2 for a wrong command line.
int main(int argc, char** argv) {
    std::string home, benchFile, botFolder;
    bool trace = false, seeded = false;
    unsigned long seed = 0;
    // An option that needs a value but stands last fails its i + 1 test and falls through to the
    // unknown argument branch. When an option is repeated, the later value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (arg == "--bot" && i + 1 < argc) {
            botFolder = argv[++i];
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "--seed" && i + 1 < argc) {
            char* end = nullptr;
            seed = std::strtoul(argv[++i], &end, 10);
            // A number followed by other characters, such as "12x", leaves end at the x. An empty
            // argument leaves end at the terminator, which looks like success, so it is tested
            // separately.
            if (!end || *end != '\0' || argv[i][0] == '\0') {
                std::cerr << "vesk-aiml: --seed needs a whole number, not '" << argv[i] << "'\n";
                return 2;
            }
            // A flag of its own, because 0 is a valid seed.
            seeded = true;
        } else if (arg == "--bench" && i + 1 < argc) {
            benchFile = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return 0;
        } else {
            std::cerr << "vesk-aiml: unknown argument '" << arg << "'\n";
            Usage(std::cerr);
            return 2;
        }
    }
    try {
        const std::string dir = vesk::ResolveProgramDir(home, argv[0]);
        if (!fs::is_directory(dir)) {
            std::cerr << "vesk-aiml: the home " << dir << " is not a folder\n";
            return 1;
        }
        if (!botFolder.empty() && !fs::is_directory(fs::path(botFolder) / "aiml")) {
            std::cerr << "vesk-aiml: " << botFolder << " is not a bot folder (it has no aiml/)\n";
            return 1;
        }
        // The file name is appended without a separator, so dir has to end in one. The start-up
        // file is needed only when no bot folder was given.
        if (botFolder.empty() && !fs::is_regular_file(dir + "startup.xml")) {
            std::cerr << "vesk-aiml: there is no start-up file " << dir << "startup.xml\n";
            return 1;
        }
        // Declared before alice, so it is destroyed after it and remains usable for as long as
        // alice exists.
        TStderrLog log;
        const auto loadStart = Clock::now();
        // The loading happens in this constructor, which is why the clock readings stand around it
        // and the counts can be read right after.
        vesk::TIMAlice alice(vesk::NewBuffer(), log, {dir, botFolder, EngineSettings(dir, log)});
        const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
        const vesk::TAIEngine& engine = alice.CurrentEngine();
        const std::size_t files = engine.AIMLLoader->FilesRead();
        std::cerr << "Loaded " << engine.PatternMatcher->Count() << " categories from " << files
                  << " AIML files in " << loadSeconds << " s ("
                  << (botFolder.empty() ? dir + "startup.xml" : botFolder) << ")\n";
        // An engine without files could answer nothing useful, so the program stops and names the
        // place to look.
        if (files == 0) {
            std::cerr << "vesk-aiml: no AIML file was loaded: check "
                      << (botFolder.empty() ? "the learn entries of " + dir + "startup.xml"
                                            : botFolder + "/aiml")
                      << "\n";
            return 1;
        }
        // Seeded after loading and before the first reply, for both the bench and the chat. The
        // cast keeps the low 32 bits of the number.
        if (seeded) vesk::TAIRandomElement::Seed(static_cast<std::uint32_t>(seed));
        // The callback asks alice for the engine at each match and does not hold on to the
        // reference taken above. It is set before the bench branch, so --trace works there too,
        // and it writes to standard error, which leaves the replies on standard output
        // undisturbed.
        if (trace)
            alice.OnMatch = [&alice](const vesk::TMatch& match) {
                PrintTrace(match, alice.CurrentEngine());
            };
        if (!benchFile.empty()) return Bench(alice, benchFile);

        // Standard input decides the mode, so redirected input gives bare replies even when the
        // output is a terminal.
        const bool terminal = isatty(STDIN_FILENO) != 0;
        if (terminal) std::cout << "Ctrl-D ends the chat.\n";
        // One user for the whole session.
        auto user = std::make_shared<vesk::TUserInfo>();
        std::string line;
        while (true) {
            // The prompt has no line end, so it is flushed by hand.
            if (terminal) std::cout << "You: " << std::flush;
            if (!std::getline(std::cin, line)) break;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A new record for each line, so ReplyText cannot pick up an answer left from the line
            // before.
            vesk::TIMContactInfo record;
            FillMessage(record, line, user);
            // When input is not a terminal, the reply is flushed at once, so a program talking
            // through pipes can wait for it before sending its next line.
            alice.Respond(record);
            if (terminal)
                std::cout << "Alice: " << ReplyText(record) << "\n";
            else
                std::cout << ReplyText(record) << "\n" << std::flush;
        }
        // Ctrl-D leaves the cursor behind the prompt; this moves it to a new line.
        if (terminal) std::cout << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vesk-aiml: " << e.what() << "\n";
        return 1;
    }
}
