#include "core/ConnectionPolicy.hpp"

#include <algorithm>
#include <utility>

#include "core/f_IMAccount.hpp"

namespace vesk {

TPolicyTime TLoginPacer::Reserve(TPolicyTime earliest) {
    std::lock_guard guard(Lock);
    const TPolicyTime at = NextFree ? std::max(earliest, *NextFree) : earliest;
    NextFree = at + Gap;
    return at;
}

std::uint8_t AccountStateOf(TLinkState state) {
    switch (state) {
        case TLinkState::Loaded:
            return asLoaded;
        case TLinkState::Connecting:
        case TLinkState::NotStarted:
            return asConnecting;
        case TLinkState::Connected:
            return asConnected;
        case TLinkState::Verified:
            return asVerified;
        case TLinkState::Authenticating:
            return asAuthenticating;
        case TLinkState::LoggedIn:
            return asLogin;
        case TLinkState::Elsewhere:
            return asElsewhere;
        case TLinkState::Refused:
            return asRefused;
        case TLinkState::Closed:
        case TLinkState::Stopped:
            return asClosed;
    }
    return asClosed;
}

TConnectionPolicy::TConnectionPolicy(TConnectionPolicyOptions options)
    : Options(std::move(options)),
      RetryDelay(Options.RetryFirst),
      ElsewhereDelay(Options.ElsewhereFirst),
      RefusedDelay(Options.RefusedFirst) {}

bool TConnectionPolicy::SocketUp() const {
    return Link >= TLinkState::Connecting && Link <= TLinkState::LoggedIn;
}

void TConnectionPolicy::WaitUntil(TPolicyTime earliest) {
    RetryAt = Options.Pacer ? Options.Pacer->Reserve(earliest) : earliest;
}

void TConnectionPolicy::Start(TPolicyTime now) {
    Link = TLinkState::Loaded;
    WaitUntil(now + Options.StartDelay);
}

void TConnectionPolicy::BeginAttempt(TPolicyTime now) {
    ++AttemptNo;
    RetryAt.reset();
    Link = TLinkState::Connecting;
    BeginStep("connect", now);
}

void TConnectionPolicy::BeginStep(const char* step, TPolicyTime now) {
    StepName = step;
    StepDeadline = now + Options.StepTimeout;
}

void TConnectionPolicy::Connected(TPolicyTime now) {
    Link = TLinkState::Connected;
    BeginStep("verify", now);
}

void TConnectionPolicy::Verified(TPolicyTime now) {
    Link = TLinkState::Verified;
    BeginStep("challenge", now);
}

void TConnectionPolicy::Authenticating(TPolicyTime now) {
    Link = TLinkState::Authenticating;
    BeginStep("login answer", now);
}

void TConnectionPolicy::LoggedInNow() {
    Link = TLinkState::LoggedIn;
    StepDeadline.reset();
    RetryDelay = Options.RetryFirst;
    RefusedDelay = Options.RefusedFirst;
    HeldOverflow = false;
}

void TConnectionPolicy::EndAttempt() {
    ++AttemptNo;
    StepDeadline.reset();
}

std::chrono::milliseconds TConnectionPolicy::StartFailed(TPolicyTime now) {
    EndAttempt();
    Link = TLinkState::NotStarted;
    const auto wait = RetryDelay;
    RetryDelay = std::min(RetryDelay * 2, Options.RetryMax);
    WaitUntil(now + wait);
    return wait;
}

std::chrono::milliseconds TConnectionPolicy::Failed(TPolicyTime now) {
    // An attempt that never got its socket keeps showing "connecting".
    if (SocketUp()) Link = TLinkState::Closed;
    EndAttempt();
    const auto wait = RetryDelay;
    RetryDelay = std::min(RetryDelay * 2, Options.RetryMax);
    WaitUntil(now + wait);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*RetryAt - now);
}

std::chrono::milliseconds TConnectionPolicy::LongWait(TLinkState state,
                                                      std::chrono::milliseconds& delay,
                                                      std::chrono::milliseconds max,
                                                      TPolicyTime now, bool paced) {
    EndAttempt();
    Link = state;
    const auto wait = delay;
    delay = std::min(delay * 2, max);
    if (paced)
        WaitUntil(now + wait);
    else
        RetryAt = now + wait;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*RetryAt - now);
}

std::chrono::milliseconds TConnectionPolicy::SteppedAside(TPolicyTime now) {
    return LongWait(TLinkState::Elsewhere, ElsewhereDelay, Options.ElsewhereMax, now, true);
}

std::chrono::milliseconds TConnectionPolicy::Refused(TPolicyTime now) {
    // A wait of hours is this robot's own: reserved in the shared pacer it would hold every
    // other robot's login behind it.
    return LongWait(TLinkState::Refused, RefusedDelay, Options.RefusedMax, now, false);
}

void TConnectionPolicy::Stop() {
    EndAttempt();
    RetryAt.reset();
    Link = TLinkState::Stopped;
    Held.clear();
}

std::optional<TPolicyTime> TConnectionPolicy::NextDeadline() const {
    if (RetryAt && StepDeadline) return std::min(*RetryAt, *StepDeadline);
    return RetryAt ? RetryAt : StepDeadline;
}

TPolicyDue TConnectionPolicy::Due(TPolicyTime now) {
    if (Link == TLinkState::Stopped) return TPolicyDue::Nothing;
    if (StepDeadline && *StepDeadline <= now) {
        StepDeadline.reset();
        return TPolicyDue::StepTimedOut;
    }
    if (RetryAt && *RetryAt <= now) {
        RetryAt.reset();
        return TPolicyDue::Connect;
    }
    return TPolicyDue::Nothing;
}

bool TConnectionPolicy::Hold(TIMTransmitPacketPtr packet) {
    if (!packet || !packet->ContactInfo || (packet->ContactInfo->Flags & cfTimer)) return false;
    bool first = false;
    if (Held.size() >= Options.MaxHeld) {
        if (Held.empty()) return false;
        Held.pop_front();
        first = !std::exchange(HeldOverflow, true);
    }
    Held.push_back(std::move(packet));
    return first;
}

TIMTransmitPacketPtr TConnectionPolicy::TakeHeld() {
    if (!LoggedIn() || Held.empty()) return nullptr;
    auto packet = std::move(Held.front());
    Held.pop_front();
    return packet;
}

}  // namespace vesk
