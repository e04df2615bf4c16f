#pragma once

#include <string>

namespace vesk {

// What the operator's code of a home is, in short: the first 8 hex digits of a SHA-256 of the
// script, of the AIML bot (startup.xml and every file below aiml/ and bot/, by path), and of the
// plug-in, as "script 1a2b3c4d, bot 5e6f7a8b, plug-in none". The instances of a fleet must run
// the same code; this is how they tell whether they do.
std::string OperatorCodeDigest(const std::string& home);

}  // namespace vesk
