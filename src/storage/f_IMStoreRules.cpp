// The rows the store refuses, whoever writes them (the editors, the administration commands).
#include "storage/TextCase.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {
namespace {

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool Blank(std::string_view text) {
    return Trimmed(text).empty();
}

// One id or name for the operator: the same letters, whatever their case or the blanks around.
bool SameName(std::string_view a, std::string_view b) {
    return Utf8SameText(Trimmed(a), Trimmed(b));
}

}  // namespace

std::string TIMStore::AccountRefusal(const TAccountRow& a) {
    if (Blank(a.RobotID)) return "The username (robot id) is required.";
    if (Trimmed(a.RobotID).size() > kRobotIdLimit)
        return "The username (robot id) must be at most " + std::to_string(kRobotIdLimit) +
               " characters long.";
    if (a.Password.empty()) return "The password is required.";
    if (Blank(a.Owner)) return "The owner is required.";
    // Two sessions of one id on one server throw each other out, over and over.
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLProviderAccounts, {{"id", a.ProviderID}});
    bool taken = false;
    for (q->Open(); !q->Eof() && !taken; q->Next())
        taken = q->FieldAsInteger("AccountID") != a.AccountID &&
                SameName(q->FieldAsString("RobotID"), a.RobotID);
    if (!taken) return {};
    Db.PrepareSQL(*q, SQLSelectProvider, {{"id", a.ProviderID}});
    q->Open();
    const std::string provider = q->Eof() ? std::string() : q->FieldAsString("Name");
    return "The username (robot id) \"" + std::string(Trimmed(a.RobotID)) +
           "\" already has an account on the provider \"" + provider + "\".";
}

std::string TIMStore::ProviderRefusal(const TProviderRow& p) {
    if (Blank(p.Name)) return "The name of the provider is required.";
    if (Blank(p.Host)) return "The host is required.";
    // A name that several rows share names none of them (vesk provider remove NAME).
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectProviders);
    for (q->Open(); !q->Eof(); q->Next())
        if (q->FieldAsInteger("ProviderID") != p.ProviderID &&
            SameName(q->FieldAsString("Name"), p.Name))
            return "The name \"" + std::string(Trimmed(p.Name)) +
                   "\" is already used by another provider.";
    return {};
}

}  // namespace vesk
