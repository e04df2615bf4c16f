/* Test plug-in: "!crash" writes through a null pointer, "!abort" aborts; anything else is
 * answered "alive". */
#include <stdlib.h>
#include <string.h>

#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    (void)home;
    return 0;
}

/* A real fault, not one a sanitizer build reports first. */
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
VESK_PLUGIN_EXPORT int
Process(VeskRecord* r) {
    const char* cmd = r->Host->ParamItem(r, 0);
    if (cmd && strcmp(cmd, "!crash") == 0) {
        volatile int* nowhere = NULL;
        *nowhere = 1;
    }
    if (cmd && strcmp(cmd, "!abort") == 0) abort();
    return r->Host->AddAnswer(r, "alive");
}

VESK_PLUGIN_EXPORT void Final(void) {}
