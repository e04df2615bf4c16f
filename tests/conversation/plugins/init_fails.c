/* Test plug-in whose Initial reports a failure. */
#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    (void)home;
    return 3;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    r->Host->AddAnswer(r, "Process ran without Initial");
    return 0;
}

VESK_PLUGIN_EXPORT void Final(void) {}
