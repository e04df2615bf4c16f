#include "robots/CodeDigest.hpp"

#include <nettle/sha2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "storage/f_IMCryptography.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TDigest {
  public:
    TDigest() { sha256_init(&State); }
    void Add(const std::string& text) {
        sha256_update(&State, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    }
    // The file's name (from home) and bytes; false when it cannot be read.
    bool AddFile(const fs::path& file, const fs::path& home) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        Add(fs::relative(file, home).string() + '\0');
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            sha256_update(&State, static_cast<std::size_t>(in.gcount()),
                          reinterpret_cast<const std::uint8_t*>(buffer));
        Any = true;
        return true;
    }
    std::string Text() {
        if (!Any) return "none";
        std::uint8_t bytes[SHA256_DIGEST_SIZE];
        sha256_digest(&State, sizeof bytes, bytes);
        return HexText(bytes, 4);
    }

  private:
    sha256_ctx State;
    bool Any = false;
};

std::vector<fs::path> FilesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::string OperatorCodeDigest(const std::string& home) {
    const fs::path root(home);
    TDigest script, bot, plugin;
    script.AddFile(root / "Scripts" / "Script.py", root);
    bot.AddFile(root / "startup.xml", root);
    for (const char* folder : {"aiml", "bot"})
        for (const fs::path& file : FilesBelow(root / folder)) bot.AddFile(file, root);
    plugin.AddFile(root / "plugin" / "plugin.so", root);
    return "script " + script.Text() + ", bot " + bot.Text() + ", plug-in " + plugin.Text();
}

}  // namespace vesk
