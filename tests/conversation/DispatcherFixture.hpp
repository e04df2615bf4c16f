#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conversation/f_IMProcess.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/Logger.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

// A fresh home with a Logs folder and the system's log writing into it.
struct TempHome {
    // Ends with a slash, so names are appended to it directly.
    std::string Dir;
    std::unique_ptr<TIMLogger> Logger;
    TempHome() {
        // A writable array, because mkdtemp replaces the X's in place and returns a pointer into
        // it; Dir takes a copy before it goes out of scope.
        char pattern[] = "/tmp/vesk-dispatch-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        Dir = std::string(made) + "/";
        fs::create_directories(Dir + "Logs");
        fs::create_directories(Dir + "plugin");
        Logger = std::make_unique<TIMLogger>(Dir);
    }
    ~TempHome() {
        // The log goes before the folder it writes into. The error_code overload below keeps a
        // failed removal from throwing out of the destructor.
        Logger.reset();
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    std::string Log() const {
        // Without a logger the name is empty, the open fails and the result is an empty string.
        const std::string name = Logger ? Logger->FileName() : std::string();
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Records what it saw; "boom" throws, "odd-throw" throws a non-standard value, "alice" asks
// for the chat engine, "hold" waits until the gate opens, "nap" sleeps 20 ms; every other run
// adds the line "script".
struct ScriptTrace {
    std::mutex Lock;
    std::condition_variable GateChanged;
    bool GateOpen = true;
    int Holding = 0;  // runs waiting at the gate
    std::vector<std::string> Seen;
    std::vector<std::string> Snapshot() {
        std::lock_guard g(Lock);
        return Seen;
    }
    void SetGate(bool open) {
        std::lock_guard g(Lock);
        GateOpen = open;
        GateChanged.notify_all();
    }
    // Waits (generously) until a run waits at the gate.
    bool AwaitHolding() {
        // False means that no run reached the gate in time. Close the gate with SetGate(false)
        // before sending the "hold" message, or the run passes straight through.
        std::unique_lock g(Lock);
        return GateChanged.wait_for(g, std::chrono::seconds(20), [this] { return Holding > 0; });
    }
};

class TestScript : public TIMScript {
  public:
    explicit TestScript(std::shared_ptr<ScriptTrace> trace) : Trace(std::move(trace)) {}
    void RunScript(TIMTransmitPacket& packet) override {
        TIMContactInfo& r = *packet.ContactInfo;
        {
            // Held only for the record and the gate, so a napping run doesn't block others. The
            // wait releases it too, which lets Snapshot and SetGate work while a run is held.
            std::unique_lock g(Trace->Lock);
            Trace->Seen.push_back(r.MessageText);
            if (r.MessageText.find("hold") != std::string::npos) {
                ++Trace->Holding;
                Trace->GateChanged.notify_all();
                Trace->GateChanged.wait(g, [this] { return Trace->GateOpen; });
                --Trace->Holding;
            }
        }
        // The words are looked up independently and in this order: "hold boom" waits at the gate,
        // then throws, and leaves no "script" answer.
        if (r.MessageText.find("nap") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r.MessageText.find("boom") != std::string::npos)
            throw std::runtime_error("script failed");
        // An int isn't a std::exception, so only a handler for int or a catch-all stops it.
        if (r.MessageText.find("odd-throw") != std::string::npos) throw 42;
        if (r.MessageText.find("alice") != std::string::npos) r.IsAlice = true;
        r.Answers.push_back("script");
    }

  private:
    std::shared_ptr<ScriptTrace> Trace;
};

struct BroadcastCall {
    TIMBufferPtr Buffer;
    std::string Text, Owner, Robot;
    std::uint8_t Provider = 0;
};

// Waits (generously) for the next packet on a queue.
inline TIMTransmitPacketPtr Await(TIMBuffer& buffer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto p = buffer.Pop()) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Null after 20 seconds without a packet; callers must check.
    return nullptr;
}

class DispatcherTest : public ::testing::Test {
  protected:
    TempHome Home;
    TIMBufferPtr Dispatch = NewBuffer();
    TIMBufferPtr Alice = NewBuffer();
    TIMBufferPtr Service = NewBuffer();
    TIMBufferPtr Reply = NewBuffer();
    std::shared_ptr<ScriptTrace> Scripted = std::make_shared<ScriptTrace>();
    std::mutex BroadcastLock;
    std::vector<BroadcastCall> Broadcasts;
    bool BroadcastThrows = false;
    // Its callback captures this and it is given a reference to Home's log, so it must be
    // destroyed before the other members.
    std::unique_ptr<TIMProcess> Process;

    void TearDown() override { Process.reset(); }

    // Installs a module built in the test tree as the home's plug-in.
    void InstallPlugin(const std::string& file) {
        // The target name is fixed, so a second install replaces the first; without the overwrite
        // option copy_file would throw.
        fs::copy_file(file, Home.Dir + "plugin/plugin.so", fs::copy_options::overwrite_existing);
    }
    static std::string TestPlugin(const std::string& name) {
        return std::string(VESK_BINARY_DIR) + "/tests/conversation/plugins/" + name + ".so";
    }

    void Start(bool withScript = true, TIMProcessOptions options = {}) {
        std::unique_ptr<TIMScript> script;
        if (withScript) script = std::make_unique<TestScript>(Scripted);
        if (options.Home.empty()) options.Home = Home.Dir;
        Process = std::make_unique<TIMProcess>(
            Dispatch, Alice, Service, std::move(script),
            [this](TIMBufferPtr buffer, const std::string& text, const std::string& owner,
                   const std::string& robot, std::uint8_t provider) {
                {
                    std::lock_guard g(BroadcastLock);
                    Broadcasts.push_back({std::move(buffer), text, owner, robot, provider});
                }
                // Thrown after the call is recorded, so a test can still find it in Broadcasts.
                if (BroadcastThrows) throw std::runtime_error("no database");
            },
            *Home.Logger, options);
    }

    // With owner set, the user argument is ignored: UserID becomes "boss", equal to Owner, and
    // Flags carries cfOwner.
    static std::unique_ptr<TIMContactInfo> Message(const std::string& text, bool owner = false,
                                                   const std::string& robot = "robot1",
                                                   const std::string& user = "visitor") {
        auto r = std::make_unique<TIMYahooContactInfo>();
        r->SetMessage(text);
        r->Kind = mkMessage;
        r->RobotID = robot;
        r->Owner = "boss";
        r->UserID = owner ? "boss" : user;
        r->Provider = ptYahoo;
        r->Flags = owner ? cfOwner : 0;
        return r;
    }

    // Sends a record and waits for it on the queue it must reach.
    TIMTransmitPacketPtr Send(std::unique_ptr<TIMContactInfo> record, TIMBufferPtr expect = {}) {
        Dispatch->Push(NewTransmitPacket(Reply, std::move(record)));
        auto packet = Await(expect ? *expect : *Reply);
        // Doesn't end the test, so the caller still receives the null packet.
        if (!packet) ADD_FAILURE() << "no packet arrived";
        return packet;
    }
    TIMTransmitPacketPtr Send(const std::string& text, bool owner = false) {
        return Send(Message(text, owner));
    }
    TStringList Answers(const std::string& text, bool owner = false) {
        auto p = Send(text, owner);
        // The placeholder makes a comparison of answers fail readably instead of dereferencing
        // null.
        return p ? p->ContactInfo->Answers : TStringList{"<nothing arrived>"};
    }
};

}  // namespace vesk::test
