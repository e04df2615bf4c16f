#include "desktop/AccountCheck.hpp"

#include <stdexcept>

#include <QSqlError>
#include <QSqlQuery>

#include "core/f_VeskDefines.hpp"
#include "storage/f_IMCryptography.hpp"

namespace vesk {
namespace {

// Written another way or under another pass phrase, a stored password does not open.
bool ReadablePassword(TCryptoGraphy& cipher, const QString& stored) {
    return cipher.OpenPassword(stored.toStdString()).has_value();
}

}  // namespace

std::vector<TAccountCheck> CheckAccounts(const QSqlDatabase& db) {
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec("select Accounts.RobotID, Accounts.Active, Accounts.Password, "
                    "Providers.ProviderID, Providers.ProviderType from Accounts left join "
                    "Providers on Accounts.ProviderID = Providers.ProviderID "
                    "order by Accounts.RobotID"))
        throw std::runtime_error(query.lastError().text().toStdString());
    std::vector<TAccountCheck> checks;
    TCryptoGraphy cipher;
    while (query.next()) {
        TAccountCheck check;
        check.RobotID = query.value(0).toString();
        check.Active = query.value(1).toString().compare("true", Qt::CaseInsensitive) == 0;
        const QString password = query.value(2).toString();
        if (!check.Active)
            check.Problem = "inactive";
        else if (query.value(3).isNull())
            check.Problem = "no provider";
        else if (query.value(4).toInt() != ptYahoo)
            check.Problem =
                QString("provider type %1 is not supported").arg(query.value(4).toInt());
        else if (password.isEmpty())
            check.Problem = "no password stored";
        else if (!ReadablePassword(cipher, password))
            check.Problem = "wrong password stored";
        checks.push_back(std::move(check));
    }
    return checks;
}

QString ProblemText(const std::vector<TAccountCheck>& checks, bool activeOnly) {
    QStringList parts;
    for (const TAccountCheck& c : checks)
        if (!c.Problem.isEmpty() && (c.Active || !activeOnly))
            parts << (c.RobotID.isEmpty() ? QString("(no username)") : c.RobotID) + ": " +
                         c.Problem;
    return parts.join("; ");
}

bool AnyRunnable(const std::vector<TAccountCheck>& checks) {
    for (const TAccountCheck& c : checks)
        if (c.Problem.isEmpty()) return true;
    return false;
}

}  // namespace vesk
