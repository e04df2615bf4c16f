#include "conversation/f_IMPlugin.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "storage/Logger.hpp"
#include "vesk/plugin.h"

namespace vesk {
namespace {

// HostData of a record view: the live message.
TIMContactInfo& Live(const VeskRecord* record) {
    return *static_cast<TIMContactInfo*>(record->HostData);
}

const char* TextOrNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// The callbacks are entered from C code: nothing may escape them.
size_t HostParamCount(const VeskRecord* record) {
    return record ? Live(record).ListParam.size() : 0;
}

const char* HostParamItem(const VeskRecord* record, size_t index) {
    if (!record || index >= Live(record).ListParam.size()) return nullptr;
    return Live(record).ListParam[index].c_str();
}

size_t HostAnswerCount(const VeskRecord* record) {
    return record ? Live(record).Answers.size() : 0;
}

const char* HostAnswerItem(const VeskRecord* record, size_t index) {
    if (!record || index >= Live(record).Answers.size()) return nullptr;
    return Live(record).Answers[index].c_str();
}

int HostAddAnswer(VeskRecord* record, const char* line) {
    if (!record || !line) return 1;
    try {
        Live(record).Answers.emplace_back(line);
        return 0;
    } catch (...) {
        return 1;
    }
}

const VeskHost kHost = {HostParamCount, HostParamItem, HostAnswerCount, HostAnswerItem,
                        HostAddAnswer};

}  // namespace

std::string TIMPlugin::ModulePath(const std::string& home) {
    return home + "plugin/plugin.so";
}

TIMPlugin::TIMPlugin(const std::string& home) {
    const std::string path = ModulePath(home);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;  // running without a plug-in is normal

    auto module = std::make_unique<TLoadDll>(path);
    if (!module->Loaded()) {
        IMLog("Error in loading Plugin ! " + module->Error(), 1);
        return;
    }
    // The version comes first: nothing else of a module built for another layout is trusted.
    const auto* version =
        static_cast<const std::uint32_t*>(module->GetProc("VeskPluginAbiVersion"));
    if (!version) {
        IMLog("Error in loading Plugin ! " + path + " does not export VeskPluginAbiVersion", 1);
        return;
    }
    if (*version != VESK_PLUGIN_ABI_VERSION) {
        IMLog("Error in loading Plugin ! " + path + " was built for plug-in ABI version " +
                  std::to_string(*version) + ", this host speaks version " +
                  std::to_string(VESK_PLUGIN_ABI_VERSION),
              1);
        return;
    }
    InitialEntry = reinterpret_cast<VeskInitialFn>(module->GetProc("Initial"));
    ProcessEntry = reinterpret_cast<VeskProcessFn>(module->GetProc("Process"));
    FinalEntry = reinterpret_cast<VeskFinalFn>(module->GetProc("Final"));
    Module = std::move(module);
}

TIMPlugin::~TIMPlugin() {
    InitialEntry = nullptr;
    ProcessEntry = nullptr;
    FinalEntry = nullptr;
}

bool TIMPlugin::CallInitial(const std::string& home) {
    if (!InitialEntry) return false;
    try {
        return InitialEntry(home.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool TIMPlugin::CallProcess(TIMContactInfo& record) {
    if (!ProcessEntry) return false;
    VeskRecord view{};
    view.Host = &kHost;
    view.HostData = &record;
    view.UserID = TextOrNull(record.UserID);
    view.HWNDApp = record.HWNDApp;
    view.RobotID = TextOrNull(record.RobotID);
    view.RAWInstantMessage = TextOrNull(record.RAWInstantMessage);
    view.MessageText = TextOrNull(record.MessageText);
    view.Introduce = record.Introduce;
    view.Owner = TextOrNull(record.Owner);
    view.Provider = record.Provider;
    view.Flags = record.Flags;
    view.Time = static_cast<std::int32_t>(record.Time);
    view.Status = TextOrNull(record.Status);
    view.DoNotSend = record.DoNotSend ? 1 : 0;
    view.IsAlice = record.IsAlice ? 1 : 0;
    bool ok = false;
    try {
        ok = ProcessEntry(&view) == 0;
    } catch (...) {
        ok = false;
    }
    // What the plug-in changed before a failure still takes effect.
    record.Time = static_cast<std::uint32_t>(view.Time);
    record.DoNotSend = view.DoNotSend != 0;
    record.IsAlice = view.IsAlice != 0;
    return ok;
}

bool TIMPlugin::CallFinal() {
    if (!FinalEntry) return false;
    try {
        FinalEntry();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vesk
