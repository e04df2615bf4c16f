/* Test plug-in: answers "!..." commands so the tests can see every field of the record view and
 * every host callback; Initial and Final leave a trace in <home>plugin/calls.log. */
#include <stdio.h>
#include <string.h>

#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

/* Empty until Initial fills it; a trace before that would fail to open and write nothing. */
static char trace_path[4096];

/* Opens in append mode and closes each time, so the lines outlast an unload and a later load adds
   to them. */
static void trace(const char* what) {
    FILE* f = fopen(trace_path, "a");
    if (f) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

/* Passing a null pointer to %s is undefined, so null gets a visible marker. */
static const char* show(const char* text) {
    return text ? text : "(null)";
}

VESK_PLUGIN_EXPORT int Initial(const char* home) {
    /* No separator is added, so home must end in a slash. */
    snprintf(trace_path, sizeof trace_path, "%splugin/calls.log", home);
    trace("Initial");
    return 0;
}

VESK_PLUGIN_EXPORT int Process(VeskRecord* r) {
    const char* cmd = r->Host->ParamItem(r, 0);
    char line[1024];
    if (!cmd) return r->Host->AddAnswer(r, "no words"); /* a timer record */
    if (strcmp(cmd, "!fields") == 0) {
        snprintf(line, sizeof line,
                 "user=%s robot=%s owner=%s raw=%s text=%s status=%s introduce=%d provider=%d "
                 "flags=%d time=%d hwnd=%d",
                 show(r->UserID), show(r->RobotID), show(r->Owner), show(r->RAWInstantMessage),
                 show(r->MessageText), show(r->Status), r->Introduce, r->Provider, r->Flags,
                 (int)r->Time, (int)r->HWNDApp);
        r->Host->AddAnswer(r, line);
    } else if (strcmp(cmd, "!words") == 0) {
        size_t n = r->Host->ParamCount(r);
        size_t i;
        snprintf(line, sizeof line, "%zu:", n);
        for (i = 0; i < n; ++i) {
            /* The bound of strncat leaves out the final zero byte, hence the minus one; long input
               is cut. With "!words a" the line grows from "2:" to "2:[!words][a]". */
            strncat(line, "[", sizeof line - strlen(line) - 1);
            strncat(line, r->Host->ParamItem(r, i), sizeof line - strlen(line) - 1);
            strncat(line, "]", sizeof line - strlen(line) - 1);
        }
        /* Index n is one past the last word, where the host should give null. */
        if (r->Host->ParamItem(r, n) == NULL) strncat(line, " end", sizeof line - strlen(line) - 1);
        r->Host->AddAnswer(r, line);
    } else if (strcmp(cmd, "!answers") == 0) {
        size_t n = r->Host->AnswerCount(r);
        snprintf(line, sizeof line, "had %zu, first %s", n, show(r->Host->AnswerItem(r, 0)));
        r->Host->AddAnswer(r, line);
        /* The extra answer appears if the host takes a null text as success. */
        if (r->Host->AddAnswer(r, NULL) == 0) r->Host->AddAnswer(r, "null accepted");
    } else if (strcmp(cmd, "!write") == 0) {
        /* The host's unsigned 32-bit field shows this as 4294967291. */
        r->Time = -5;
        r->DoNotSend = 1;
        r->IsAlice = 1;
        r->UserID = "ignored"; /* not copied back */
    } else if (strcmp(cmd, "!ping") == 0) {
        r->Host->AddAnswer(r, "pong");
    }
    return 0;
}

VESK_PLUGIN_EXPORT void Final(void) {
    trace("Final");
}
