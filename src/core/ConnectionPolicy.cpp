/*
 * Decides when a robot's connection may be tried again, how long each step of an attempt may take,
 * and which packets wait for login. The policy opens no socket itself: its owner reports progress
 * and failures with the current time, sleeps until NextDeadline and acts on what Due returns.
 * Failures set RetryAt, and once that wait is over Due reserves a moment from the pacer, which its
 * lock lets several policies share, so that their attempts start at least a gap apart.
 */
#include "core/ConnectionPolicy.hpp"

#include <algorithm>
#include <utility>

#include "core/f_IMAccount.hpp"

namespace vesk {

// Returns the moment given to the caller, at or after earliest and at least Gap from every other
// moment in Taken. With a Gap of 10, moments 100 and 130 taken and earliest 105, the walk moves
// 105 to 110 and stops, since 130 is not below 120.
TPolicyTime TLoginPacer::Reserve(TPolicyTime earliest) {
    std::lock_guard guard(Lock);
    // Moments a gap before earliest are past for this and every later request.
    while (!Taken.empty() && *Taken.begin() + Gap <= earliest) Taken.erase(Taken.begin());
    // An earlier request than the last one may fit in front of moments already taken, so appending
    // at the end is no longer enough.
    if (earliest < LastEarliest) MayHaveRoom = true;
    LastEarliest = earliest;
    TPolicyTime at = earliest;
    if (Taken.empty()) {
        MayHaveRoom = false;
    } else if (!MayHaveRoom) {
        at = std::max(earliest, *Taken.rbegin() + Gap);
    } else {
        // The first room of a whole gap each side, walking the moments from earliest on.
        for (auto it = Taken.begin(); it != Taken.end() && *it < at + Gap; ++it)
            if (*it + Gap > at) at = *it + Gap;
        // The walk passed every moment without finding room, so later requests can go straight to
        // the end until a hole appears.
        if (at > *Taken.rbegin()) MayHaveRoom = false;
    }
    Taken.insert(at);
    return at;
}

void TLoginPacer::Release(TPolicyTime moment) {
    std::lock_guard guard(Lock);
    const auto it = Taken.find(moment);
    if (it == Taken.end()) return;
    // Only a moment with others after it leaves a hole; after removing the last one, appending
    // still finds the right place.
    if (std::next(it) != Taken.end()) MayHaveRoom = true;
    Taken.erase(it);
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
        case TLinkState::Lapsed:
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

// Depends on the order of the enumerators in TLinkState: the states from Connecting to LoggedIn
// must stay contiguous.
bool TConnectionPolicy::SocketUp() const {
    return Link >= TLinkState::Connecting && Link <= TLinkState::LoggedIn;
}

void TConnectionPolicy::WaitUntil(TPolicyTime earliest) {
    // Must come before RetryAt is overwritten, because RetryAt holds the reserved moment to
    // release.
    GiveTurnBack();
    RetryAt = earliest;
}

void TConnectionPolicy::GiveTurnBack() {
    if (HasTurn && RetryAt && Options.Pacer) Options.Pacer->Release(*RetryAt);
    HasTurn = false;
}

void TConnectionPolicy::Start(TPolicyTime now) {
    Link = TLinkState::Loaded;
    WaitUntil(now + Options.StartDelay);
}

void TConnectionPolicy::BeginAttempt(TPolicyTime now) {
    ++AttemptNo;
    // The moment is not released, so the pacer keeps other robots a gap away from this attempt.
    HasTurn = false;  // used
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

// ElsewhereDelay is not reset here, so its doubling carries on across logins.
void TConnectionPolicy::LoggedInNow() {
    Link = TLinkState::LoggedIn;
    StepDeadline.reset();
    RetryDelay = Options.RetryFirst;
    RefusedDelay = Options.RefusedFirst;
    HeldOverflow = false;
}

void TConnectionPolicy::EndAttempt() {
    // The number changes at the end of an attempt as well as at its start, so one remembered from
    // the attempt no longer matches.
    ++AttemptNo;
    StepDeadline.reset();
}

std::chrono::milliseconds TConnectionPolicy::StartFailed(TPolicyTime now) {
    EndAttempt();
    Link = TLinkState::NotStarted;
    const auto wait = RetryDelay;
    // With RetryFirst 5 s and RetryMax 60 s the waits run 5, 10, 20, 40, 60, 60. Failed shares
    // this delay.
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

// The caller's own delay is doubled through the reference, so Elsewhere and Refused grow apart
// from each other and from RetryDelay.
std::chrono::milliseconds TConnectionPolicy::LongWait(TLinkState state,
                                                      std::chrono::milliseconds& delay,
                                                      std::chrono::milliseconds max,
                                                      TPolicyTime now) {
    EndAttempt();
    Link = state;
    const auto wait = delay;
    delay = std::min(delay * 2, max);
    WaitUntil(now + wait);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*RetryAt - now);
}

std::chrono::milliseconds TConnectionPolicy::SteppedAside(TPolicyTime now) {
    return LongWait(TLinkState::Elsewhere, ElsewhereDelay, Options.ElsewhereMax, now);
}

std::chrono::milliseconds TConnectionPolicy::Refused(TPolicyTime now) {
    return LongWait(TLinkState::Refused, RefusedDelay, Options.RefusedMax, now);
}

// Leaves no deadline, so Due has nothing to report until a new wait is set, and drops the held
// packets.
void TConnectionPolicy::Idle(TLinkState state) {
    EndAttempt();
    GiveTurnBack();
    RetryAt.reset();
    Link = state;
    Held.clear();
}

void TConnectionPolicy::Lapse() {
    Idle(TLinkState::Lapsed);
}

void TConnectionPolicy::Stop() {
    Idle(TLinkState::Stopped);
}

std::optional<TPolicyTime> TConnectionPolicy::NextDeadline() const {
    if (RetryAt && StepDeadline) return std::min(*RetryAt, *StepDeadline);
    return RetryAt ? RetryAt : StepDeadline;
}

TPolicyDue TConnectionPolicy::Due(TPolicyTime now) {
    if (Link == TLinkState::Stopped) return TPolicyDue::Nothing;
    if (StepDeadline && *StepDeadline <= now) {
        // Cleared so that a timeout is reported once; the link and the retry wait are left for the
        // caller to change.
        StepDeadline.reset();
        return TPolicyDue::StepTimedOut;
    }
    if (RetryAt && *RetryAt <= now) {
        // The robot's own wait is over: now it takes its turn among the robots of the host.
        if (Options.Pacer && !HasTurn) {
            // With a gap of 2 s and the last moment at 100, a call at 101 gets 102 and returns
            // Nothing; the call at 102 finds HasTurn set and connects.
            RetryAt = Options.Pacer->Reserve(now);
            HasTurn = true;
            if (*RetryAt > now) return TPolicyDue::Nothing;
        }
        HasTurn = false;
        RetryAt.reset();
        return TPolicyDue::Connect;
    }
    return TPolicyDue::Nothing;
}

// Returns true only when a packet is dropped for the first time since the last login, so the
// caller can report an overflow once. Timer packets are not held.
bool TConnectionPolicy::Hold(TIMTransmitPacketPtr packet) {
    if (!packet || !packet->ContactInfo || (packet->ContactInfo->Flags & cfTimer)) return false;
    bool first = false;
    if (Held.size() >= Options.MaxHeld) {
        // Reached with MaxHeld 0: nothing can be queued, and there is no oldest packet to remove.
        if (Held.empty()) return false;
        Held.pop_front();
        first = !std::exchange(HeldOverflow, true);
    }
    Held.push_back(std::move(packet));
    return first;
}

// Hands out one packet per call, oldest first, and null before login or once the queue is empty.
TIMTransmitPacketPtr TConnectionPolicy::TakeHeld() {
    if (!LoggedIn() || Held.empty()) return nullptr;
    auto packet = std::move(Held.front());
    Held.pop_front();
    return packet;
}

}  // namespace vesk
