/*
 * A sample Vesk plug-in.
 *
 * What it does: counts the messages it sees and answers two words of its own:
 *   !ping   -> "pong"
 *   !count  -> "I have seen N messages since I was initialised."
 * Every other message is left alone, so the script and the chat engine answer it as usual.
 *
 * Build:   it is built with Vesk as lib/plugin.so; by hand:
 *            cc -std=c11 -O2 -fPIC -shared -fvisibility=hidden -I<vesk>/include \
 *               sample_plugin.c -o plugin.so
 * Install: copy plugin.so to <home>plugin/plugin.so, then restart the robots. The robot's owner
 *          can also send "/plugin final" and "/plugin init" to restart the plug-in, and "/plugin"
 *          to see whether it is ready. A plug-in built for another interface version is refused
 *          (see the log); rebuild it against the current include/vesk/plugin.h.
 *
 * Rules (see plugin.h): all entries run on one thread, one call at a time; return 0 on success
 * and non-zero on failure; do not keep the text pointers of a record after Process returns.
 */
#include <stdio.h>
#include <string.h>

#include "vesk/plugin.h"

/* Exactly one source file of a plug-in declares the interface version it was built against. */
VESK_PLUGIN_DECLARE_ABI();

static unsigned long seen;

/* Called with the Vesk home (ending in "/") when the robots start and on "/plugin init". */
VESK_PLUGIN_EXPORT int Initial(const char* home) {
    (void)home; /* a real plug-in would read its settings from <home>plugin/ here */
    seen = 0;
    return 0;
}

/* Called for every message that is not a built-in command, after the script. */
VESK_PLUGIN_EXPORT int Process(VeskRecord* record) {
    /* Timer records and new-contact requests come here too; they may carry no words. */
    const char* first = record->Host->ParamItem(record, 0);
    char line[96];

    if (record->Flags & VESK_FLAG_TIMER) return 0;
    ++seen;
    if (!first) return 0;
    if (strcmp(first, "!ping") == 0) return record->Host->AddAnswer(record, "pong");
    if (strcmp(first, "!count") == 0) {
        snprintf(line, sizeof line, "I have seen %lu messages since I was initialised.", seen);
        return record->Host->AddAnswer(record, line);
    }
    return 0;
}

/* Called when the robots stop and on "/plugin final": release what Initial took. */
VESK_PLUGIN_EXPORT void Final(void) {}
