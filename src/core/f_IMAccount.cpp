#include "core/f_IMAccount.hpp"

#include <iterator>

namespace vesk {

TIMAccount::TIMAccount() : CreateTime(DateTimeNow()) {}

void TIMAccount::SetSuspended(bool flag) {
    std::uint8_t expected = flag ? asLogin : asSuspend;
    // If another thread has already moved State elsewhere, say to asConnecting, the exchange fails
    // and both State and Suspended keep their values.
    if (State.compare_exchange_strong(expected, flag ? asSuspend : asLogin)) Suspended = flag;
}

std::string StateText(std::uint8_t state) {
    switch (state) {
        case asLoaded:
            return "";
        case asConnected:
            return "Connected";
        case asConnecting:
            return "Connecting";
        case asVerified:
            return "Verifed";
        case asAuthenticating:
            return "Authuntication";
        case asLogin:
            return "Login";
        case asSuspend:
            return "Suspend";
        case asElsewhere:
            return "Logged in elsewhere";
        default:
            return std::to_string(state);
    }
}

std::string StateWords(std::uint8_t state) {
    switch (state) {
        case asClosed:
            return "Closed";
        case asBadPassword:
            return "Wrong password";
        case asLocked:
            return "Account locked";
        case asUnknownId:
            return "Unknown id";
        case asRefused:
            return "Login refused";
        default:
            return StateText(state);
    }
}

const char* StateLabel(std::uint8_t state) {
    static const char* const names[] = {
        "loaded", "connected", "connecting",   "verified", "authenticating", "login",  "suspend",
        "closed", "elsewhere", "bad_password", "locked",   "unknown_id",     "refused"};
    return state < std::size(names) ? names[state] : "other";
}

bool IsRefusal(std::uint8_t state) {
    return state >= asBadPassword && state <= asRefused;
}

}  // namespace vesk
