#pragma once

#include <random>
#include <string>

namespace vesk::lab {

// A plain challenge: 22 characters of the login alphabet and "--".
std::string PlainChallenge(std::mt19937_64& rng);

// An expression challenge whose key sits at depth 0 (the form the login component answers).
std::string ExpressionChallenge(std::mt19937_64& rng);

}  // namespace vesk::lab
