/* Test plug-in built against another interface version. */
#include "vesk/plugin.h"

/* One above the header's number, so with header version 1 the module claims 2 and must be refused. */
VESK_PLUGIN_EXPORT const uint32_t VeskPluginAbiVersion = VESK_PLUGIN_ABI_VERSION + 1;

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    (void)home;
    return 0;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    r->Host->AddAnswer(r, "wrong version ran");
    return 0;
}

VESK_PLUGIN_EXPORT void Final(void) {}
