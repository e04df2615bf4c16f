#pragma once

// The rows the store refuses for every caller, as one table: the editors' tests post each case
// through a dialog, the administration tests run it as a command, and both expect the same text.

#include <string>
#include <vector>

#include "storage/f_IMStore.hpp"

namespace vesk::test {

struct TRefusalCase {
    enum TKind { AddAccount, SetAccount, AddProvider, SetProvider };
    const char* Name;
    TKind Kind;
    // Set: the row edited ("robot2", "spare"). Add of an account: its provider.
    const char* Row;
    // The account's username or the provider's name; null leaves an edited row's as it is.
    const char* Text;
    // The account's password; null leaves an edited row's as it is (an added one gets "pw").
    const char* Password;
    // The store's message; empty when the row is stored.
    std::string Refusal;
};

// The rows every case starts from: providers "lab" and "spare", accounts "robot1" and "robot2"
// on "lab", all owned by "boss".
inline void AddRefusalRows(TIMStore& store) {
    TProviderRow p;
    p.Host = "127.0.0.1";
    p.Port = "5050";
    p.Name = "lab";
    const std::int64_t lab = store.AddProvider(p);
    p.Name = "spare";
    store.AddProvider(p);
    for (const char* robot : {"robot1", "robot2"}) {
        TAccountRow a;
        a.RobotID = robot;
        a.Password = "pw";
        a.Owner = "boss";
        a.ProviderID = lab;
        store.AddAccount(a);
    }
}

inline const std::vector<TRefusalCase>& RefusalCases() {
    using C = TRefusalCase;
    static const std::string longId(kRobotIdLimit, 'r');
    static const std::string tooLong = longId + "x";
    static const std::vector<TRefusalCase> cases = {
        {"a second account of one robot id on one provider", C::AddAccount, "lab", " Robot1 ", "pw",
         "The username (robot id) \"Robot1\" already has an account on the provider \"lab\"."},
        {"an account renamed to another's robot id", C::SetAccount, "robot2", "robot1", nullptr,
         "The username (robot id) \"robot1\" already has an account on the provider \"lab\"."},
        {"the same robot id on another provider", C::AddAccount, "spare", "robot1", "pw", ""},
        {"an empty password", C::AddAccount, "lab", "robot3", "", "The password is required."},
        {"a password emptied", C::SetAccount, "robot2", nullptr, "", "The password is required."},
        {"a blank robot id", C::AddAccount, "lab", "  ", "pw",
         "The username (robot id) is required."},
        {"a robot id longer than a YMSG id", C::AddAccount, "lab", tooLong.c_str(), "pw",
         "The username (robot id) must be at most 32 characters long."},
        {"a robot id of the longest length", C::AddAccount, "lab", longId.c_str(), "pw", ""},
        {"a provider with a blank name", C::AddProvider, nullptr, "  ", nullptr,
         "The name of the provider is required."},
        {"a second provider of one name", C::AddProvider, nullptr, "LAB", nullptr,
         "The name \"LAB\" is already used by another provider."},
        {"a provider renamed to another's name", C::SetProvider, "spare", "lab ", nullptr,
         "The name \"lab\" is already used by another provider."},
        {"a provider renamed to its own name in capitals", C::SetProvider, "spare", "Spare",
         nullptr, ""},
    };
    return cases;
}

}  // namespace vesk::test
