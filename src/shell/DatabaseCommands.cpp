/*
 * Runs the `db` commands and checks the stored passwords against the home's pass phrase.
 * RunDatabaseCommand picks Init or Copy by the second word and turns whatever std::exception they
 * throw into one line on err and an exit code. Both prepare the schema at a PostgreSQL URL; Init
 * takes it from the home's settings, Copy from --to. The pass phrase check works on the global
 * IMDatabase and IMGeneralInfo, so both must be set before it is called.
 */
#include "shell/DatabaseCommands.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "shell/CommandTable.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {
namespace {

int Init(std::ostream& out) {
    const std::string url = DatabaseUrl(ProgramDir());
    if (url.empty())
        throw EUsage(
            "the home has no database URL: set Url= in section [Database] of vesk.conf or "
            "VESK_DATABASE_URL");
    if (!IsDatabaseUrl(url)) throw EUsage("the database URL must start with postgresql://");
    const std::int64_t version = InitDatabaseSchema(url);
    // A PostgreSQL URL can carry a password, so it is printed only in its redacted form.
    out << "Database " << RedactedDatabaseUrl(url) << " is ready (schema version " << version
        << ").\n";
    return 0;
}

int Copy(const TCommandLine& cmd, std::ostream& out) {
    const std::string url = cmd.Value("to");
    if (!IsDatabaseUrl(url)) throw EUsage("usage: vesk db copy --to postgresql://...");
    // Always the home's own file, whatever URL the home names now.
    TIMDatabase from(HomeDatabaseFile(ProgramDir()));
    // Must come before the target is opened on the next line, because opening fails while the
    // tables are missing.
    InitDatabaseSchema(url);
    TIMDatabase to(url);
    const TCopyCounts n = CopyDatabase(from, to);
    out << "Copied " << n.Providers << " providers, " << n.Accounts << " accounts, " << n.Settings
        << " settings and " << n.Users << " users to " << to.Description()
        << ". Put the URL into section [Database] of vesk.conf (Url=) to use it; every instance "
           "needs this home's CipherPassPhrase.\n";
    return 0;
}

}  // namespace

bool IsDatabaseCommand(const TCommandLine& cmd) {
    return !cmd.Positional.empty() && cmd.Positional[0] == "db";
}

int RunDatabaseCommand(const TCommandLine& cmd, std::ostream& out, std::ostream& err) {
    const auto& w = cmd.Positional;
    try {
        // Inside the try, so that an unknown option also ends as a usage error with exit code 2.
        RefuseUnknownOptions(cmd);
        if (w.size() == 2 && w[1] == "init") return Init(out);
        if (w.size() == 2 && w[1] == "copy") return Copy(cmd, out);
        // Reached by `db` alone, an unknown second word or a surplus one: `db init now` has three
        // words and matches neither case.
        throw EUsage("usage: vesk db init | vesk db copy --to URL");
    } catch (const EUsage& e) {
        // EUsage is itself a std::exception, so its handler has to stay first; after the general
        // one, usage errors would return 1 instead of 2.
        err << "vesk: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "vesk: " << e.what() << "\n";
        return 1;
    }
}

bool PassPhraseFitsTheStoredPasswords() {
    TCryptoGraphy cipher(IMGeneralInfo->PassPhrases());
    const TPassPhraseCheck check = CheckStoredPasswords(*IMDatabase, cipher);
    if (!check.Wrong()) return true;
    const std::string text =
        "The pass phrase of this home cannot decrypt " + std::to_string(check.Failed()) +
        " of the " + std::to_string(check.Stored) + " stored passwords of " +
        IMDatabase->Description() +
        ": give this instance the CipherPassPhrase (vesk.conf or VESK_CIPHER_PASSPHRASE) the "
        "passwords were stored with; no robot is started";
    IMLog(text, TLogSeverity::Error);
    std::fprintf(stderr, "vesk: %s\n", text.c_str());
    return false;
}

}  // namespace vesk
