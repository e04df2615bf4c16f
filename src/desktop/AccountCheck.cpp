#include "desktop/AccountCheck.hpp"

#include <algorithm>
#include <map>

#include <QStringList>

#include "core/f_VeskDefines.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

std::vector<TAccountCheck> CheckAccounts(TIMDatabase& db) {
    // The stored texts as they are: a password is only tried, never shown.
    std::map<std::int64_t, std::int64_t> providerTypes;
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, SQLSelectProviders);
    for (q->Open(); !q->Eof(); q->Next())
        providerTypes[q->FieldAsInteger("ProviderID")] = q->FieldAsInteger("ProviderType");
    struct TStored {
        std::string RobotID;
        TAccountCheck Check;
    };
    std::vector<TStored> accounts;
    TCryptoGraphy cipher(IMGeneralInfo->PassPhrases());
    db.PrepareSQL(*q, SQLSelectAccounts);
    for (q->Open(); !q->Eof(); q->Next()) {
        TStored stored{q->FieldAsString("RobotID"), {}};
        TAccountCheck& check = stored.Check;
        check.RobotID = QString::fromStdString(stored.RobotID);
        check.Active = QString::fromStdString(q->FieldAsString("Active"))
                           .compare("true", Qt::CaseInsensitive) == 0;
        const std::string password = q->FieldAsString("Password");
        const auto provider = q->FieldIsNull("ProviderID")
                                  ? providerTypes.end()
                                  : providerTypes.find(q->FieldAsInteger("ProviderID"));
        if (!check.Active)
            check.Problem = "inactive";
        else if (provider == providerTypes.end())
            check.Problem = "no provider";
        else if (provider->second != ptYahoo)
            check.Problem = QString("provider type %1 is not supported").arg(provider->second);
        else if (password.empty())
            check.Problem = "no password stored";
        // Written another way or under another pass phrase, a stored password does not open.
        else if (!cipher.OpenPassword(password))
            check.Problem = "wrong password stored";
        accounts.push_back(std::move(stored));
    }
    // Robot id order, bytewise as SQLite sorts, whatever the server's collation.
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const TStored& a, const TStored& b) { return a.RobotID < b.RobotID; });
    std::vector<TAccountCheck> checks;
    for (TStored& a : accounts) checks.push_back(std::move(a.Check));
    return checks;
}

// With activeOnly, an account whose problem is "inactive" drops out, which leaves the accounts
// meant to run but unable to. No problems give an empty text.
QString ProblemText(const std::vector<TAccountCheck>& checks, bool activeOnly) {
    QStringList parts;
    for (const TAccountCheck& c : checks)
        if (!c.Problem.isEmpty() && (c.Active || !activeOnly))
            parts << (c.RobotID.isEmpty() ? QString("(no username)") : c.RobotID) + ": " +
                         c.Problem;
    return parts.join("; ");
}

// An inactive account carries a Problem, so only active ones count here; an empty list gives
// false.
bool AnyRunnable(const std::vector<TAccountCheck>& checks) {
    for (const TAccountCheck& c : checks)
        if (c.Problem.isEmpty()) return true;
    return false;
}

}  // namespace vesk
