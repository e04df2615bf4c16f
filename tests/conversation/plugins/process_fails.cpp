// Test plug-in whose Process fails: with a status for "fail", with a C++ exception for "throw";
// it changes the record first, which must still take effect.
#include <cstring>
#include <stdexcept>

#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

VESK_PLUGIN_EXPORT int Initial(const char*) {
    return 0;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    const char* cmd = r->Host->ParamItem(r, 0);
    if (!cmd) return 0;
    if (std::strcmp(cmd, "fail") == 0) {
        r->Host->AddAnswer(r, "before failing");
        r->IsAlice = 1;
        return 1;
    }
    if (std::strcmp(cmd, "throw") == 0) {
        r->Host->AddAnswer(r, "before throwing");
        throw std::runtime_error("plug-in failure");
    }
    r->Host->AddAnswer(r, "fine");
    return 0;
}

VESK_PLUGIN_EXPORT void Final(void) {
    throw std::runtime_error("Final fails too");
}
