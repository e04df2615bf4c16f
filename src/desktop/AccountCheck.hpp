#pragma once

#include <vector>

#include <QString>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

// One account as Start would see it: its robot id and why its robot cannot run ("" when it can).
struct TAccountCheck {
    QString RobotID;
    QString Problem;
    bool Active = false;
};

// Every account of the database, in robot id order, with the reason its robot would not log in:
// "inactive", "no provider", "provider type N is not supported", "no password stored" or "wrong
// password stored" (not encrypted with this home's pass phrase). Throws std::runtime_error when
// the tables cannot be read.
std::vector<TAccountCheck> CheckAccounts(TIMDatabase& db);

// "robot1: inactive; robot2: no provider" for the accounts that have a problem (only the active
// ones when activeOnly).
QString ProblemText(const std::vector<TAccountCheck>& checks, bool activeOnly = false);

// True when at least one account can run.
bool AnyRunnable(const std::vector<TAccountCheck>& checks);

}  // namespace vesk
