// The connection's rules against a hand-moved clock: no socket, no sleeping.

#include <gtest/gtest.h>

#include <vector>

#include "core/ConnectionPolicy.hpp"
#include "core/f_IMAccount.hpp"
#include "core/f_IMYahooContactInfo.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Small round numbers that let the deadlines below be worked out by hand. Both caps are low enough
// to be reached within a few steps, and a fourth held answer already overflows.
TConnectionPolicyOptions Options() {
    TConnectionPolicyOptions o;
    o.StartDelay = 100ms;
    o.RetryFirst = 1s;
    o.RetryMax = 8s;
    o.StepTimeout = 30s;
    o.ElsewhereFirst = 10min;
    o.ElsewhereMax = 25min;
    o.MaxHeld = 3;
    return o;
}

TIMTransmitPacketPtr Answer(const std::string& text, std::uint8_t flags = 0) {
    auto record = std::make_unique<TIMYahooContactInfo>();
    record->Kind = mkMessage;
    record->MessageText = text;
    record->Flags = flags;
    return NewTransmitPacket(nullptr, std::move(record));
}

class PolicyTest : public ::testing::Test {
  protected:
    // An hour past the clock's zero point, so a default time point lies clearly before it.
    TPolicyTime T0{std::chrono::hours(1)};
    TConnectionPolicy Policy{Options()};

    // Walks one attempt from its start to the login.
    void LogIn(TPolicyTime at) {
        // All steps happen at the same moment, so a login moves no time. Start must have been
        // called before.
        Policy.BeginAttempt(at);
        Policy.Connected(at);
        Policy.Verified(at);
        Policy.Authenticating(at);
        Policy.LoggedInNow();
    }
};

TEST_F(PolicyTest, FirstConnectIsDueAfterTheStartDelay) {
    Policy.Start(T0);
    EXPECT_EQ(Policy.State(), TLinkState::Loaded);
    EXPECT_EQ(AccountStateOf(Policy.State()), asLoaded);
    ASSERT_EQ(Policy.NextDeadline(), T0 + 100ms);
    // The deadline itself counts as due: nothing at 99 ms, the connect at 100 ms.
    EXPECT_EQ(Policy.Due(T0 + 99ms), TPolicyDue::Nothing);
    EXPECT_EQ(Policy.Due(T0 + 100ms), TPolicyDue::Connect);
    EXPECT_EQ(Policy.Due(T0 + 100ms), TPolicyDue::Nothing);  // taken once
}

TEST_F(PolicyTest, LoginWalksTheStatesAndEachStepHasItsLimit) {
    Policy.Start(T0);
    const auto attempt = Policy.Attempt();
    Policy.BeginAttempt(T0);
    // Each attempt has its own number, which lets late results of an earlier one be told apart.
    EXPECT_NE(Policy.Attempt(), attempt);
    const std::vector<std::pair<void (TConnectionPolicy::*)(TPolicyTime), std::uint8_t>> steps = {
        {&TConnectionPolicy::Connected, asConnected},
        {&TConnectionPolicy::Verified, asVerified},
        {&TConnectionPolicy::Authenticating, asAuthenticating},
    };
    EXPECT_EQ(AccountStateOf(Policy.State()), asConnecting);
    EXPECT_TRUE(Policy.SocketUp());
    // While connecting there is a socket but nothing can be sent yet; Open turns true with the
    // Connected step.
    EXPECT_FALSE(Policy.Open());
    auto at = T0;
    for (const auto& [step, shown] : steps) {
        // The steps start at 10, 20 and 30 seconds, so their limits are 40, 50 and 60. A single
        // limit counted from the start of the attempt would show up here as 30.
        at += 10s;
        (Policy.*step)(at);
        EXPECT_EQ(AccountStateOf(Policy.State()), shown);
        EXPECT_TRUE(Policy.Open());
        // Each step gets the whole limit from its own start.
        EXPECT_EQ(Policy.NextDeadline(), at + 30s) << Policy.Step();
    }
    Policy.LoggedInNow();
    EXPECT_EQ(AccountStateOf(Policy.State()), asLogin);
    // A logged-in connection has no step left to time out, so no deadline remains.
    EXPECT_FALSE(Policy.NextDeadline());
    EXPECT_EQ(Policy.Due(at + 1h), TPolicyDue::Nothing);
}

TEST_F(PolicyTest, SilentStepTimesOutThenTheBackOffRuns) {
    Policy.Start(T0);
    Policy.BeginAttempt(T0);
    Policy.Connected(T0);
    EXPECT_EQ(Policy.Due(T0 + 29s), TPolicyDue::Nothing);
    EXPECT_EQ(Policy.Due(T0 + 30s), TPolicyDue::StepTimedOut);
    // Due only reports the time-out. The step can still be named for a log until Failed ends the
    // attempt.
    EXPECT_STREQ(Policy.Step(), "verify");
    EXPECT_EQ(Policy.Failed(T0 + 30s), 1s);
    EXPECT_EQ(AccountStateOf(Policy.State()), asClosed);
    // The back-off counts from the time given to Failed: 30 s plus 1 s.
    EXPECT_EQ(Policy.Due(T0 + 31s), TPolicyDue::Connect);
}

TEST_F(PolicyTest, BackOffDoublesUpToTheCapAndALoginResetsIt) {
    Policy.Start(T0);
    std::vector<std::chrono::milliseconds> waits;
    auto at = T0;
    for (int i = 0; i < 6; ++i) {
        Policy.BeginAttempt(at);
        waits.push_back(Policy.Failed(at));
        at += waits.back();
        EXPECT_EQ(Policy.Due(at), TPolicyDue::Connect);
    }
    // The wait doubles from 1 s, and the fifth would be 16 s but is held at the cap of 8 s.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 8s, 8s}));
    LogIn(at);
    // Without the reset by the login this would be 8 s again.
    EXPECT_EQ(Policy.Failed(at), 1s);
}

TEST_F(PolicyTest, AttemptThatCannotStartStaysConnecting) {
    Policy.Start(T0);
    Policy.BeginAttempt(T0);
    // Uses the same back-off as Failed, but the account keeps showing connecting instead of
    // closed.
    EXPECT_EQ(Policy.StartFailed(T0), 1s);
    EXPECT_EQ(AccountStateOf(Policy.State()), asConnecting);
    EXPECT_FALSE(Policy.SocketUp());
    EXPECT_EQ(Policy.NextDeadline(), T0 + 1s);
}

TEST_F(PolicyTest, LoggedInElsewhereWaitsLongAndLonger) {
    Policy.Start(T0);
    auto at = T0;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 3; ++i) {
        // There is a full login before each wait, and the waits still grow. Unlike the ordinary
        // back-off, this one is not reset by logging in.
        LogIn(at);
        waits.push_back(Policy.SteppedAside(at));
        EXPECT_EQ(AccountStateOf(Policy.State()), asElsewhere);
        EXPECT_EQ(Policy.Due(at + waits.back() - 1ms), TPolicyDue::Nothing);
        at += waits.back();
        EXPECT_EQ(Policy.Due(at), TPolicyDue::Connect);
    }
    // The third wait would be 40 minutes and is cut to the cap of 25.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10min, 20min, 25min}));
}

// A refused login waits hours, doubling while the refusals go on, and starts over after a login;
// the step limit of the refused attempt never fires.
TEST_F(PolicyTest, RefusedLoginWaitsHoursAndLonger) {
    Policy.Start(T0);
    auto at = T0;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 6; ++i) {
        Policy.BeginAttempt(at);
        Policy.Connected(at);
        Policy.Verified(at);
        Policy.Authenticating(at);
        waits.push_back(Policy.Refused(at));
        EXPECT_EQ(Policy.State(), TLinkState::Refused);
        EXPECT_EQ(Policy.NextConnect(), at + waits.back());
        EXPECT_EQ(Policy.Due(at + waits.back() - 1ms), TPolicyDue::Nothing);
        at += waits.back();
        EXPECT_EQ(Policy.Due(at), TPolicyDue::Connect);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1h, 2h, 4h, 8h, 12h, 12h}));
    LogIn(at);
    Policy.BeginAttempt(at);
    EXPECT_EQ(Policy.Refused(at), 1h);
}

// The hours a refused robot waits are its own: another robot of the same pacer logs in a gap
// after it, not after its wait.
TEST(PolicyPacer, ARefusedRobotsWaitHoldsNoOtherLogin) {
    auto options = Options();
    options.StartDelay = 0ms;
    options.Pacer = std::make_shared<TLoginPacer>(50ms);
    TConnectionPolicy refused(options), other(options);
    const TPolicyTime t0{std::chrono::hours(1)};
    refused.Start(t0);
    ASSERT_EQ(refused.Due(t0), TPolicyDue::Connect);
    refused.BeginAttempt(t0);
    EXPECT_EQ(refused.Refused(t0 + 1s), 1h);
    other.Start(t0 + 1s);
    EXPECT_EQ(other.NextConnect(), t0 + 1s);
}

TEST_F(PolicyTest, StaleStepLimitNeverEndsTheNextAttempt) {
    Policy.Start(T0);
    Policy.BeginAttempt(T0);
    const auto first = Policy.Attempt();
    // Ends the attempt while its connect step still has a limit of T0 + 30s. The retry is due one
    // second later, at T0 + 2s.
    Policy.Failed(T0 + 1s);
    EXPECT_NE(Policy.Attempt(), first);
    // The connect step's old limit is gone with its attempt.
    EXPECT_EQ(Policy.NextDeadline(), T0 + 2s);
    EXPECT_EQ(Policy.Due(T0 + 2s), TPolicyDue::Connect);
    Policy.BeginAttempt(T0 + 2s);
    // The old limit would fire here; the second attempt began at T0 + 2s and runs until T0 + 32s.
    EXPECT_EQ(Policy.Due(T0 + 30s), TPolicyDue::Nothing);
    EXPECT_EQ(Policy.Due(T0 + 32s), TPolicyDue::StepTimedOut);
}

TEST_F(PolicyTest, AnswersWaitForTheLoginCappedAndTimerRecordsAreNotKept) {
    Policy.Start(T0);
    // A timer record is refused without a report and takes up none of the three places.
    EXPECT_FALSE(Policy.Hold(Answer("tick", cfTimer)));
    EXPECT_FALSE(Policy.Hold(Answer("a")));
    EXPECT_FALSE(Policy.Hold(Answer("b")));
    EXPECT_FALSE(Policy.Hold(Answer("c")));
    // Hold returns true to have a drop reported, not to say that the answer was kept. The oldest
    // answer makes room: "d" pushes out "a", and "e" pushes out "b".
    EXPECT_TRUE(Policy.Hold(Answer("d")));   // the first drop is reported
    EXPECT_FALSE(Policy.Hold(Answer("e")));  // later ones are not
    EXPECT_EQ(Policy.HeldCount(), 3u);
    EXPECT_EQ(Policy.TakeHeld(), nullptr);  // not before the login
    LogIn(T0);
    std::vector<std::string> order;
    while (auto packet = Policy.TakeHeld()) order.push_back(packet->ContactInfo->MessageText);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "e"}));
    // A login starts a new report.
    Policy.Failed(T0);
    // The queue was emptied after the login, so these three fill it again and the fourth causes
    // the first drop of a new report.
    for (const char* text : {"1", "2", "3"}) Policy.Hold(Answer(text));
    EXPECT_TRUE(Policy.Hold(Answer("4")));
}

TEST_F(PolicyTest, StopForgetsEverything) {
    Policy.Start(T0);
    Policy.Hold(Answer("a"));
    // Stopped in the middle of an attempt with an answer held, so both the step limit and the
    // queue have something to lose.
    Policy.BeginAttempt(T0);
    Policy.Stop();
    EXPECT_EQ(Policy.State(), TLinkState::Stopped);
    EXPECT_FALSE(Policy.NextDeadline());
    EXPECT_EQ(Policy.HeldCount(), 0u);
    EXPECT_EQ(Policy.Due(T0 + 1h), TPolicyDue::Nothing);
}

// Robots that share a pacer, all due at the same moments.
class PacedRobots {
  public:
    explicit PacedRobots(int count) {
        for (int i = 0; i < count; ++i) {
            auto o = Options();
            o.StartDelay = 0ms;
            o.Pacer = Pacer;
            Robots.push_back(std::make_unique<TConnectionPolicy>(o));
        }
    }
    // Drives robot i until its connect is due; when that is.
    TPolicyTime ConnectAt(std::size_t i, TPolicyTime from) {
        auto at = from;
        for (int turns = 0; turns < 3; ++turns) {
            if (Robots[i]->Due(at) == TPolicyDue::Connect) return at;
            at = std::max(at, *Robots[i]->NextDeadline());
        }
        ADD_FAILURE() << "robot " << i << " never connects";
        return at;
    }
    TLoginPacerPtr Pacer = std::make_shared<TLoginPacer>(50ms);
    std::vector<std::unique_ptr<TConnectionPolicy>> Robots;
};

TEST(LoginPacerTest, ConnectsAndReconnectsShareTheGaps) {
    PacedRobots fleet(4);
    const TPolicyTime t0{std::chrono::hours(1)};
    for (auto& robot : fleet.Robots) robot->Start(t0);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fleet.ConnectAt(i, t0), t0 + 50ms * i);
        fleet.Robots[i]->BeginAttempt(t0 + 50ms * i);
        fleet.Robots[i]->Connected(t0 + 50ms * i);
    }
    // Everyone drops at the same moment: the reconnects are spread by the gap after the back-off.
    const auto drop = t0 + 10s;
    for (auto& robot : fleet.Robots) EXPECT_EQ(robot->Failed(drop), 1s);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(fleet.ConnectAt(i, drop + 1s), drop + 1s + 50ms * i);
    // A robot alone later is not held back by old reservations.
    EXPECT_EQ(fleet.Pacer->Reserve(drop + 1h), drop + 1h);
}

// A robot's own long wait is its own: the others log in at their pace meanwhile, and a robot
// that stops before its turn leaves the turn to the next.
TEST(LoginPacerTest, OneRobotsWaitAndAStoppedRobotHoldNobodyBack) {
    PacedRobots fleet(3);
    const TPolicyTime t0{std::chrono::hours(1)};
    for (auto& robot : fleet.Robots) {
        robot->Start(t0);
        robot->BeginAttempt(t0);
        robot->Connected(t0);
        robot->LoggedInNow();
    }
    // Robot 0 is told it logged in elsewhere: ten minutes of its own.
    EXPECT_EQ(fleet.Robots[0]->SteppedAside(t0), 10min);
    // The others drop a moment later and are back a back-off after, one gap apart.
    for (std::size_t i : {1u, 2u}) fleet.Robots[i]->Failed(t0 + 1s);
    EXPECT_EQ(fleet.ConnectAt(1, t0 + 2s), t0 + 2s);
    // Robot 2 waits for its turn behind robot 1, then stops: its turn goes back.
    EXPECT_EQ(fleet.Robots[2]->Due(t0 + 2s), TPolicyDue::Nothing);
    EXPECT_EQ(fleet.Robots[2]->NextDeadline(), t0 + 2s + 50ms);
    fleet.Robots[2]->Stop();
    EXPECT_EQ(fleet.Pacer->Reserve(t0 + 2s), t0 + 2s + 50ms);
    // Robot 0 itself comes back at the end of its wait.
    EXPECT_EQ(fleet.ConnectAt(0, t0 + 10min), t0 + 10min);
}

}  // namespace
}  // namespace vesk
