#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "conversation/DispatcherFixture.hpp"

using namespace vesk;
using namespace vesk::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Compared as a whole answer, so it has to match the dispatcher's text exactly.
const char* const kPluginError = "*** An error has occurred in the Plug-in";

class PluginTest : public DispatcherTest {
  protected:
    // Gives the whole trace so far, in call order; it is empty if no module has written one.
    std::string Calls() const {
        std::ifstream in(Home.Dir + "plugin/calls.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The file has to be in place before Start, since a module copied in later is not picked up
    // until a reload or an init.
    void StartWith(const std::string& module) {
        InstallPlugin(module);
        Start();
    }
};

}  // namespace

TEST_F(PluginTest, AnsweringPluginSeesTheRecord) {
    StartWith(TestPlugin("answer"));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));

    // The tags make the two texts differ: raw keeps them and text arrives as "!fields". In the
    // expected line, introduce=2 stands for New, provider=1 for ptYahoo and flags=2 for cfOwner.
    auto r = Message("<b>!fields</b>", true, "robot9");
    r->Introduce = TIntroduce::New;
    r->Time = 7;
    r->Status = "Busy now";
    auto p = Send(std::move(r));
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers,
                ElementsAre("script",
                            "user=boss robot=robot9 owner=boss raw=<b>!fields</b> text=!fields "
                            "status=Busy now introduce=2 provider=1 flags=2 time=7 hwnd=0"));

    r = Message("!fields");
    // Empty strings reach the plug-in as null pointers, which the module prints as "(null)".
    // Status was not set on this record and shows the same.
    r->UserID.clear();
    r->Owner.clear();
    p = Send(std::move(r));
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers[1], HasSubstr("user=(null) robot=robot1 owner=(null)"));
    EXPECT_THAT(p->ContactInfo->Answers[1], HasSubstr("status=(null)"));

    // Quotes group words and keep inner spaces, and an empty pair still counts as a word: !words,
    // a, b  c and the empty one make 4.
    EXPECT_THAT(Answers("!words a \"b  c\" \"\""),
                ElementsAre("script", "4:[!words][a][b  c][] end"));
    // The script's line is already there when the plug-in counts. The module then offers a null
    // answer, and a third line would show that the host had accepted it.
    EXPECT_THAT(Answers("!answers"), ElementsAre("script", "had 1, first script"));

    // Time, DoNotSend and IsAlice are copied back; the read-only texts are not.
    p = Send(Message("!write"), Alice);
    ASSERT_TRUE(p);
    // The signed -5 wraps to 4294967291 in the unsigned field.
    EXPECT_EQ(p->ContactInfo->Time, static_cast<std::uint32_t>(-5));
    EXPECT_TRUE(p->ContactInfo->DoNotSend);
    EXPECT_TRUE(p->ContactInfo->IsAlice);
    EXPECT_EQ(p->ContactInfo->UserID, "visitor");

    // A record without words still reaches the plug-in, after the script.
    r = Message("");
    // With no text there is no first word, so the module takes its "no words" branch.
    r->Flags = cfTimer;
    EXPECT_THAT(Send(std::move(r))->ContactInfo->Answers, ElementsAre("script", "no words"));
}

TEST_F(PluginTest, LifeCycleFollowsInitAndFinal) {
    StartWith(TestPlugin("answer"));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    // Each check compares the complete trace, so an extra or missing call fails as surely as one
    // out of order.
    EXPECT_EQ(Calls(), "Initial\n");
    const TStringList uptime = Answers("/uptime", true);
    ASSERT_EQ(uptime.size(), 1u);
    EXPECT_EQ(uptime[0].substr(0, 3), "00:");  // counted from the plug-in's start

    EXPECT_THAT(Answers("/plugin final", true), ElementsAre("Ok , plugin is finalized."));
    EXPECT_EQ(Calls(), "Initial\nFinal\n");
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script"));  // not ready: not called
    EXPECT_THAT(Answers("/plugin final", true), ElementsAre("Ok , plugin is finalized."));
    EXPECT_EQ(Calls(), "Initial\nFinal\nFinal\n");  // Final again, as asked

    EXPECT_THAT(Answers("/plugin init", true), ElementsAre("Ok , plugin is initialized."));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));

    // While suspended the plug-in is not called.
    EXPECT_THAT(Answers("/suspend", true), ElementsAre("Vesk is suspended"));
    // Empty means that the script's line is missing too, yet the packet still comes back on Reply.
    EXPECT_THAT(Answers("!ping"), ElementsAre());
    EXPECT_THAT(Answers("/resume", true), ElementsAre("Vesk is resume"));

    Process.reset();  // the dispatcher's end runs Final
    EXPECT_EQ(Calls(), "Initial\nFinal\nFinal\nInitial\nFinal\n");
}

TEST_F(PluginTest, FailingInitialLeavesThePluginNotReady) {
    StartWith(TestPlugin("init_fails"));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
    EXPECT_THAT(Answers("!ping", true), ElementsAre("script"));
    // The reply is the same as for a successful init although Initial returned 3 again; the
    // "/plugin" query that follows is what tells the state.
    EXPECT_THAT(Answers("/plugin init", true), ElementsAre("Ok , plugin is initialized."));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
    EXPECT_THAT(Answers("!ping", true), ElementsAre("script"));
    EXPECT_THAT(Home.Log(), Not(HasSubstr("Plugin")));  // swallowed, not logged
}

TEST_F(PluginTest, FailingProcessIsReportedToTheOwnerOnly) {
    StartWith(TestPlugin("process_fails"));
    // Answers added before the failure are kept in all cases. "fail" also sets IsAlice before it
    // returns 1, so its packet goes to the Alice queue, while "throw" leaves the flag alone and
    // comes back on Reply.
    struct Case {
        std::string Text;
        bool Owner;
        TStringList Expected;
        bool ToAlice;
    };
    const Case cases[] = {
        {"fail", true, {"script", "before failing", kPluginError}, true},
        {"fail", false, {"script", "before failing"}, true},
        {"throw", true, {"script", "before throwing", kPluginError}, false},
        {"throw", false, {"script", "before throwing"}, false},
        {"fine", true, {"script", "fine"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text + (c.Owner ? " from the owner" : " from a user"));
        // Watching the wrong queue would yield null after the 20 second limit, so this checks the
        // routing too.
        auto p = Send(Message(c.Text, c.Owner), c.ToAlice ? Alice : Reply);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ContactInfo->Answers, c.Expected);
    }
    // Final throws: swallowed, and the plug-in is no longer ready.
    EXPECT_THAT(Answers("/plugin final", true), ElementsAre("Ok , plugin is finalized."));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
    // Neither "before failing" nor the error line appears, which shows that Process was not
    // called.
    EXPECT_THAT(Answers("fail", true), ElementsAre("script"));
    EXPECT_THAT(Home.Log(), Not(HasSubstr("Plugin")));
}

TEST_F(PluginTest, ModulesThatCannotServe) {
    struct Case {
        std::string Module;  // empty: no file at all
        std::string Logged;  // empty: nothing about the plug-in is logged
    };
    const std::string garbage = Home.Dir + "garbage.so";
    std::ofstream(garbage) << "not a shared library";
    const Case cases[] = {
        {"", ""},
        {TestPlugin("no_entries"), ""},
        {TestPlugin("no_version"), "Error in loading Plugin ! " + Home.Dir +
                                       "plugin/plugin.so does not export VeskPluginAbiVersion"},
        {TestPlugin("wrong_version"),
         "Error in loading Plugin ! " + Home.Dir +
             "plugin/plugin.so was built for plug-in ABI version 2, this host speaks version 1"},
        {garbage, "Error in loading Plugin ! "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module.empty() ? "no module" : c.Module);
        std::filesystem::remove(Home.Dir + "plugin/plugin.so");
        if (!c.Module.empty()) InstallPlugin(c.Module);
        Start();
        EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
        EXPECT_THAT(Answers("/plugin init", true), ElementsAre("Ok , plugin is initialized."));
        EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
        EXPECT_THAT(Answers("!ping", true), ElementsAre("script"));
        EXPECT_THAT(Answers("/plugin final", true), ElementsAre("Ok , plugin is finalized."));
        Process.reset();
        const std::string log = Home.Log();
        if (c.Logged.empty())
            EXPECT_THAT(log, Not(HasSubstr("Plugin")));
        else
            EXPECT_THAT(log, HasSubstr(c.Logged));
        // Each case reads only its own lines.
        std::ofstream(Home.Logger->FileName(), std::ios::trunc).flush();
    }
}

TEST_F(PluginTest, SamplePlugin) {
    StartWith(std::string(VESK_BINARY_DIR) + "/lib/plugin.so");
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));
    auto timer = Message("");
    timer->Flags = cfTimer;
    // The sample adds nothing to a timer record, unlike the answer module with its "no words".
    EXPECT_THAT(Send(std::move(timer))->ContactInfo->Answers, ElementsAre("script"));
    // By now "/plugin", "!ping", a timer record and "!count" have been sent; the count is 2, so
    // not every record is counted.
    EXPECT_THAT(Answers("!count"),
                ElementsAre("script", "I have seen 2 messages since I was initialised."));
}

// A script that answers with a fixed line, to tell one script from another.
class LineScript : public TIMScript {
  public:
    explicit LineScript(std::string line) : Line(std::move(line)) {}
    // Ignores the message, so the answer depends on nothing but which script is installed.
    void RunScript(TIMTransmitPacket& packet) override {
        packet.ContactInfo->Answers.push_back(Line);
    }

  private:
    std::string Line;
};

TEST_F(PluginTest, ReloadTakesTheNewScriptAndLoadsThePluginAfresh) {
    Start();
    EXPECT_THAT(Answers("!ping"), ElementsAre("script"));  // no plug-in yet
    InstallPlugin(TestPlugin("answer"));
    // Reload takes ownership of the script, and the very next message already sees both the new
    // script and the plug-in.
    Process->Reload(std::make_unique<LineScript>("new script"));
    EXPECT_THAT(Answers("!ping"), ElementsAre("new script", "pong"));
    EXPECT_EQ(Calls(), "Initial\n");

    // Without a new script the script stays; the plug-in goes through Final and Initial.
    Process->Reload(nullptr);
    EXPECT_THAT(Answers("!ping"), ElementsAre("new script", "pong"));
    EXPECT_EQ(Calls(), "Initial\nFinal\nInitial\n");

    fs::remove(Home.Dir + "plugin/plugin.so");
    Process->Reload(nullptr);
    // With the file gone, a reload drops the loaded plug-in. That differs from a file that is
    // there but cannot be loaded, where the old module stays.
    EXPECT_THAT(Answers("!ping"), ElementsAre("new script"));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , plugin is not ready."));
}

// The module runs from a private copy: a plain copy over the loaded file changes nothing until
// a reload, and a reload that cannot load the new file keeps the old module.
TEST_F(PluginTest, TheFileCanBeReplacedWhileLoaded) {
    StartWith(TestPlugin("answer"));
    // The answers tell the modules apart: "!ping" gives "pong" from the answer module and "fine"
    // from process_fails.
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));
    // copy_file rewrites the same file in place, as cp does.
    InstallPlugin(TestPlugin("process_fails"));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));
    Process->Reload(nullptr);
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "fine"));

    std::ofstream(Home.Dir + "plugin/plugin.so", std::ios::trunc) << "half-copied garbage";
    Process->Reload(nullptr);
    // Still "fine": the failed load left the module from the previous reload running, not the
    // first one.
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "fine"));
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    // This module's Final throws, so ending the dispatcher here also relies on that being
    // swallowed.
    Process.reset();
    EXPECT_THAT(Home.Log(), HasSubstr("Plugin not reloaded, the old one stays"));
}

// A call that does not return is logged once it passes the limit, and again when it returns.
TEST_F(PluginTest, AHungCallIsLogged) {
    StartWith(TestPlugin("hang"));
    // A quick answer first proves that the module is loaded and working before it is made to hang.
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "quick"));
    // Pushed directly, because Send would wait for an answer that cannot come before the release
    // file exists.
    Dispatch->Push(NewTransmitPacket(Reply, Message("!hang")));
    // Stops before the duration, which varies from run to run.
    const std::string hung =
        "Plug-in " + Home.Dir + "plugin/plugin.so has not returned from Process for ";
    // Looks at the log every 100 ms for up to 60 seconds. The module gives up by itself after 1200
    // pauses of 100 ms, about two minutes, so a full wait here still falls within the hang.
    auto logged = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Home.Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(logged(hung)) << Home.Log();
    // An empty file is enough, as the module checks for its existence between pauses.
    std::ofstream(Home.Dir + "plugin/release").flush();
    auto p = Await(*Reply);
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("script", "released"));
    EXPECT_TRUE(logged("plugin.so returned from Process after "));
    const std::string log = Home.Log();
    // The first and last positions are equal when the text occurs once. That it occurs at all was
    // asserted above; two failed searches would compare equal as well.
    EXPECT_EQ(log.find(hung), log.rfind(hung)) << "logged once";
}

// A crash inside the plug-in names it in the log and on stderr, then ends the process by the
// same signal, so systemd restarts the service.
TEST_F(PluginTest, ACrashInsideThePluginIsNamedBeforeTheProcessEnds) {
    // The fast style forks and runs the statement at once, so the child shares this home and its
    // installed module. The threadsafe style would run the test again from the top with another
    // temporary folder, and the expected path would not match.
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        const char* Command;
        int Signal;
        const char* Name;
    } cases[] = {{"!crash", SIGSEGV, "SIGSEGV"}, {"!abort", SIGABRT, "SIGABRT"}};
    InstallPlugin(TestPlugin("crash"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        const std::string line = "Plug-in " + Home.Dir + "plugin/plugin.so crashed in Process (" +
                                 c.Name + "); the service stops so that it is started again";
        // Start is inside the statement, so the dispatcher is created in the child and not in the
        // test process. "!ping" makes sure that the module is serving before the fatal command. If
        // Send came back, the statement would finish without dying and the check would fail.
        EXPECT_EXIT(
            {
                Start();
                Answers("!ping");
                Send(c.Command);
            },
            ::testing::KilledBySignal(c.Signal), HasSubstr("vesk: " + line));
        // The child wrote to the log file in the shared home, so the parent can read the line
        // after the child has died. The signal name keeps the two cases apart, since the log is
        // not emptied between them.
        EXPECT_THAT(Home.Log(), HasSubstr(line));
    }
    // A crash elsewhere is not blamed on the plug-in.
    EXPECT_EXIT(
        {
            Start();
            Answers("!ping");
            std::raise(SIGSEGV);
        },
        // (A sanitizer's handler may turn it into an abort.)
        [](int status) { return WIFSIGNALED(status); }, Not(HasSubstr("Plug-in")));
}

// While one sender's call is past its limit, the other senders' messages go on through the
// script without the plug-in, and find it again once the call returns.
TEST_F(PluginTest, AHungCallLetsTheOtherSendersBy) {
    InstallPlugin(TestPlugin("hang"));
    Start(true, {.PluginHangLimit = std::chrono::milliseconds(500)});
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "quick"));
    Dispatch->Push(NewTransmitPacket(Reply, Message("!hang", false, "robot1", "stuck")));
    const std::string hung = "plugin.so has not returned from Process for ";
    auto logged = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Home.Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(logged(hung)) << Home.Log();
    for (const char* user : {"alice", "bob", "carol"}) {
        SCOPED_TRACE(user);
        auto p = Send(Message("hello", false, "robot2", user));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ContactInfo->UserID, user);
        EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("script"));
    }
    std::ofstream(Home.Dir + "plugin/release").flush();
    auto released = Await(*Reply);
    ASSERT_TRUE(released);
    EXPECT_THAT(released->ContactInfo->Answers, ElementsAre("script", "released"));
    EXPECT_THAT(Answers("hello"), ElementsAre("script", "quick"));
    Process.reset();
    const std::string log = Home.Log();
    EXPECT_EQ(log.find(hung), log.rfind(hung)) << "one line when it hangs: " << log;
    EXPECT_THAT(log, HasSubstr("the other senders' messages go on without it"));
    const std::string back = "plugin.so returned from Process after ";
    EXPECT_EQ(log.find(back), log.rfind(back)) << "one line when it is back: " << log;
}

// A reload whose new plug-in fails its Initial says so in the log and on stderr, and the old
// plug-in, given its Initial again, keeps answering.
TEST_F(PluginTest, AReloadWhoseInitialFailsKeepsTheOldPlugin) {
    StartWith(TestPlugin("answer"));
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));
    InstallPlugin(TestPlugin("init_fails"));
    ::testing::internal::CaptureStderr();
    Process->Reload(nullptr);
    EXPECT_THAT(Answers("!ping"), ElementsAre("script", "pong"));
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string line = "Plugin not reloaded, the old one stays: the Initial of " + Home.Dir +
                             "plugin/plugin.so failed";
    EXPECT_THAT(told, HasSubstr("vesk: " + line));
    EXPECT_EQ(Calls(), "Initial\nFinal\nInitial\n");
    EXPECT_THAT(Answers("/plugin", true), ElementsAre("OK , Plugin is ready."));
    Process.reset();
    EXPECT_THAT(Home.Log(), HasSubstr(line));
}

// A crash of the plug-in outside a plain call is still laid at its door: while it loads, on a
// thread of its own, and after it set SIGSEGV back to the default action.
TEST_F(PluginTest, ACrashOutsideACallIsNamedToo) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        const char* Mode;
        const char* Where;
        const char* Command;  // sent once it answers; none: it crashes by itself
    } cases[] = {{"constructor", "its constructor", ""},
                 {"thread", "a thread of its own", ""},
                 {"reset", "Process", "!crash"}};
    InstallPlugin(TestPlugin("crash_elsewhere"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        const std::string line = "Plug-in " + Home.Dir + "plugin/plugin.so crashed in " + c.Where +
                                 " (SIGSEGV); the service stops so that it is started again";
        EXPECT_EXIT(
            {
                ::setenv("VESK_TEST_CRASH", c.Mode, 1);
                Start();
                Answers("!ping");
                if (*c.Command) Send(c.Command);
                std::this_thread::sleep_for(std::chrono::seconds(5));
            },
            ::testing::KilledBySignal(SIGSEGV), HasSubstr("vesk: " + line));
        const std::string log = Home.Log();
        EXPECT_THAT(log, HasSubstr(line));
        EXPECT_EQ(log.find(line), log.rfind(line)) << "one line: " << log;
    }
}
