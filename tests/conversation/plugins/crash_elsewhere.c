/* Test plug-in that crashes outside a plain call, as $VESK_TEST_CRASH says: "constructor" while
 * it loads, "thread" on a thread of its own that Initial starts, "reset" in Process ("!crash")
 * after Initial set SIGSEGV back to its default action. Anything else is answered "alive". */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

static int mode_is(const char* mode) {
    const char* crash = getenv("VESK_TEST_CRASH");
    return crash && strcmp(crash, mode) == 0;
}

/* A real fault, not one a sanitizer build reports first. */
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined"), noinline))
#endif
static void fault(void) {
    /* Read from a volatile, so the compiler cannot tell the store is a fault and drop it. */
    static int* volatile nowhere = NULL;
    *nowhere = 1;
}

__attribute__((constructor)) static void on_load(void) {
    if (mode_is("constructor")) fault();
}

static void* crash_later(void* unused) {
    struct timespec pause = {0, 100000000};
    (void)unused;
    nanosleep(&pause, NULL);
    fault();
    return NULL;
}

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    (void)home;
    if (mode_is("thread")) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, crash_later, NULL) == 0) pthread_detach(thread);
    }
    if (mode_is("reset")) signal(SIGSEGV, SIG_DFL);
    return 0;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    const char* cmd = r->Host->ParamItem(r, 0);
    if (cmd && strcmp(cmd, "!crash") == 0) fault();
    return r->Host->AddAnswer(r, "alive");
}

VESK_PLUGIN_EXPORT void Final(void) {}
