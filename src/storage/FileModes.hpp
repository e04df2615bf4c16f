#pragma once

#include <string>
#include <vector>

namespace vesk {

// What Vesk creates in a home is the owner's alone (folders 0700, files 0600); with the
// GroupRead setting the home's group may read it too (0750, 0640). Others never get a bit.
void UsePrivateFileModes(bool groupRead);

// Sets the mode of an existing file or folder the way UsePrivateFileModes creates them: folders
// and executable files 0700 (0750), other files 0600 (0640). Throws when chmod fails.
void MakePrivate(const std::string& path, bool groupRead);

// Replaces path by a new file with text, mode 0600, in one step (a temporary file renamed over
// it): a reader sees the old file or the new one, never a half-written one.
void WritePrivateFile(const std::string& path, const std::string& text);

// The home, its database with the journal files, vesk.conf, gossip.log, the log folder and the
// logs: those that other users may read or write, each as "path (mode 0644)".
std::vector<std::string> OpenToOthers(const std::string& home);

}  // namespace vesk
