/*
 * Switches an account between logged in and suspended with an atomic exchange, and turns
 * connection states into display text.
 */
#include "core/f_IMAccount.hpp"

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

}  // namespace vesk
