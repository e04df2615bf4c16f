/* Plug-in for the bulkheads benchmark: "!hang" does not return until <home>plugin/release
 * exists (at most ten minutes); every other message passes through untouched. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

static char release_path[4096];

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    snprintf(release_path, sizeof release_path, "%splugin/release", home);
    return 0;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    const char* cmd = r->Host->ParamItem(r, 0);
    if (cmd && strcmp(cmd, "!hang") == 0) {
        int waited;
        for (waited = 0; waited < 6000 && access(release_path, F_OK) != 0; ++waited) {
            struct timespec pause = {0, 100000000};
            nanosleep(&pause, NULL);
        }
    }
    return 0;
}

VESK_PLUGIN_EXPORT void Final(void) {}
