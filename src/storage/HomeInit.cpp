#include "storage/HomeInit.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "storage/FileModes.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// Files of the template that are not part of a home.
bool Skipped(const fs::path& relative) {
    const std::string rel = relative.generic_string();
    const std::string db = std::string(kDataDir) + kDatabaseFileName;
    return rel == std::string(kDataDir) + "schema.sql" || rel.rfind(db, 0) == 0 ||
           rel.rfind("Logs/", 0) == 0 || relative.filename() == ".gitkeep";
}

// The copy keeps the template's execute bit but is the owner's alone, whatever the umask.
void CopyNew(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const bool copied = fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
    if (ec)
        throw std::runtime_error("Cannot copy " + from.string() + " to " + to.string() + ": " +
                                 ec.message());
    if (copied) MakePrivate(to.string(), false);
}

void MakeFolder(const fs::path& dir) {
    fs::create_directories(dir);
    MakePrivate(dir.string(), false);
}

// A new home gets a pass phrase of its own: with the built-in one, anyone who can read the
// database could decrypt every stored password.
void WritePassPhrase(const fs::path& home) {
    WritePrivateFile(
        ConfFile(home.string()),
        WithOutsideSetting(ReadConfFile(home.string()), "CipherPassPhrase", RandomPassPhrase()));
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the schema " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the database under a temporary name and links it into place, so an existing
// database is never replaced, even by a second init running at the same moment.
void CreateDatabase(const fs::path& target, const std::string& schema) {
    fs::path temp = target;
    temp += ".init-" + std::to_string(getpid());
    fs::remove(temp);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* error = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &error);
    std::string message = rc == SQLITE_OK ? "" : error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        fs::remove(temp);
        throw std::runtime_error("Cannot create " + target.string() + ": " + message);
    }
    if (link(temp.c_str(), target.c_str()) != 0) {
        int code = errno;
        fs::remove(temp);
        if (code == EEXIST)
            throw std::runtime_error(target.string() + " already exists; not overwriting it");
        throw std::runtime_error("Cannot create " + target.string() + ": " + std::strerror(code));
    }
    fs::remove(temp);
}

}  // namespace

void InitHome(const std::string& dir, const std::string& templateDir,
              const std::vector<std::string>& extraFiles) {
    if (dir.empty()) throw std::runtime_error("No directory given for the new home");
    const fs::path home = fs::absolute(dir);
    const fs::path source = fs::absolute(templateDir);
    const fs::path database = home / kDataDir / kDatabaseFileName;
    if (fs::exists(database))
        throw std::runtime_error("The home " + home.string() + " already has a database (" +
                                 database.string() + "); not overwriting it");
    const fs::path schemaFile = source / kDataDir / "schema.sql";
    const std::string schema = ReadFile(schemaFile);
    for (const auto& extra : extraFiles)
        if (!fs::is_regular_file(extra))
            throw std::runtime_error("Cannot find " + extra + " to copy into the home");

    const bool hadConf = fs::exists(ConfFile(home.string()));
    MakeFolder(home);
    for (const char* sub : {"data", "Logs", "Scripts", "plugin"}) MakeFolder(home / sub);

    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == home) {  // a new home inside the template is not copied into itself
            it.disable_recursion_pending();
            continue;
        }
        const fs::path relative = fs::relative(it->path(), source);
        if (Skipped(relative)) continue;
        if (it->is_directory())
            MakeFolder(home / relative);
        else if (it->is_regular_file())
            CopyNew(it->path(), home / relative);
    }
    for (const auto& extra : extraFiles) CopyNew(extra, home / fs::path(extra).filename());
    if (!hadConf) WritePassPhrase(home);

    CreateDatabase(database, schema);
    MakePrivate(database.string(), false);
}

}  // namespace vesk
