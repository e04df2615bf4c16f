#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Ordinary text lists (words, answer lines, predicate lines, status lines).
using TStringList = std::vector<std::string>;

// The whole text of a list: each line followed by CR LF.
std::string ListText(const TStringList& list);
// Replaces the list with the lines of text, split at CR LF, LF or CR.
void SetListText(TStringList& list, std::string_view text);

}  // namespace vesk
