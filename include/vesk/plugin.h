/*
 * Vesk native plug-in interface.
 *
 * A plug-in is a shared library installed as <home>plugin/plugin.so. The host loads it once when
 * the robots start, checks VeskPluginAbiVersion, then looks up three entries by name:
 *
 *   int  Initial(const char* home);   when the dispatcher starts, and on "/plugin init"
 *   int  Process(VeskRecord* record); for every message that is not a built-in command, while
 *                                     the robots are not suspended, right after the script
 *   void Final(void);                 when the dispatcher stops, and on "/plugin final"
 *
 * Any entry may be missing: without Initial the plug-in never becomes ready, without Process
 * every call counts as a failure. All three run on the host's single dispatcher thread, one
 * call at a time, so a plug-in needs no locking of its own.
 *
 * Failures. Initial and Process return 0 on success and any other value on failure. A failed
 * Initial leaves the plug-in not ready (Process is not called until a later Initial succeeds).
 * A failed Process makes the host add "*** An error has occurred in the Plug-in" to the answers
 * when the sender is the robot's owner; the message then continues on its way with whatever the
 * plug-in had already changed. A C++ exception that escapes an entry counts as a failure, but
 * prefer returning a status: never let one cross a C plug-in.
 *
 * Texts are zero-terminated UTF-8 owned by the host, or NULL when empty. They are valid only
 * during the call; do not free, change or keep them.
 *
 * Building: compile with -fPIC -shared and hide everything but the entries, for example
 *   cc -std=c11 -fPIC -shared -fvisibility=hidden -I<vesk>/include my.c -o plugin.so
 * and put VESK_PLUGIN_DECLARE_ABI() in exactly one source file.
 */
#ifndef VESK_PLUGIN_H
#define VESK_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VESK_PLUGIN_EXTERN_C extern "C"
extern "C" {
#else
#define VESK_PLUGIN_EXTERN_C
#endif

/* Raised whenever the layout of VeskRecord or VeskHost changes; the host refuses a plug-in built
 * against another version and runs without it. */
#define VESK_PLUGIN_ABI_VERSION 1

/* Marks an entry (Initial, Process, Final) for export with C linkage. */
#define VESK_PLUGIN_EXPORT VESK_PLUGIN_EXTERN_C __attribute__((visibility("default")))

/* Defines the version symbol the host checks before anything else. */
#define VESK_PLUGIN_DECLARE_ABI() \
    VESK_PLUGIN_EXPORT const uint32_t VeskPluginAbiVersion = VESK_PLUGIN_ABI_VERSION

/* Bits of VeskRecord.Flags. */
#define VESK_FLAG_OWNER 2 /* the sender is the robot's owner */
#define VESK_FLAG_NEW_CONTACT                                                                \
    4                      /* a new-contact request; the robot answers with an authorization \
                            */
#define VESK_FLAG_TIMER 16 /* made by the user timer, not by a user */

typedef struct VeskRecord VeskRecord;

/* Host callbacks; every record carries a pointer to them. */
typedef struct VeskHost {
    /* Number of words of the message (the cleaned text split at blanks, a quoted group being
     * one word). */
    size_t (*ParamCount)(const VeskRecord* record);
    /* Word at index (from 0); "" for an empty word, NULL when index is out of range. */
    const char* (*ParamItem)(const VeskRecord* record, size_t index);
    /* Number of answer lines so far (the script may already have added some). */
    size_t (*AnswerCount)(const VeskRecord* record);
    /* Answer line at index; NULL when out of range. Valid until the next AddAnswer. */
    const char* (*AnswerItem)(const VeskRecord* record, size_t index);
    /* Appends one answer line (copied); each line is sent to UserID as one message. Returns 0
     * on success, non-zero when line is NULL or the host could not store it. */
    int (*AddAnswer)(VeskRecord* record, const char* line);
} VeskHost;

/* The message as a plug-in sees it. Fields marked "write" are copied back into the message
 * after Process returns; changes to the others are ignored. */
struct VeskRecord {
    const VeskHost* Host;          /* callbacks for the word and answer lists */
    void* HostData;                /* the host's own; do not touch */
    const char* UserID;            /* the peer: the sender, and the recipient of the answers */
    int32_t HWNDApp;               /* handle of the host application (0 on this host) */
    const char* RobotID;           /* the robot account that received the message */
    const char* RAWInstantMessage; /* the text as received, markup included */
    const char* MessageText;       /* the text without markup */
    uint8_t Introduce;             /* 1 seen this run, 2 new user, 3 known from earlier runs */
    const char* Owner;             /* the robot's owner */
    uint8_t Provider;              /* provider type of the robot (1 = Yahoo) */
    uint8_t Flags;                 /* VESK_FLAG_* bits */
    int32_t Time;                  /* write: a free value shared with the script */
    const char* Status;            /* a new presence status already asked for, or NULL */
    uint8_t DoNotSend;             /* write: 1 = send nothing at all for this message */
    uint8_t IsAlice;               /* write: 1 = let the chat engine add a reply */
};

/* The entries, declared here so that a plug-in's definitions are checked against them. */
VESK_PLUGIN_EXPORT int Initial(const char* home);
VESK_PLUGIN_EXPORT int Process(VeskRecord* record);
VESK_PLUGIN_EXPORT void Final(void);

/* Signatures the host looks up. */
typedef int (*VeskInitialFn)(const char* home);
typedef int (*VeskProcessFn)(VeskRecord* record);
typedef void (*VeskFinalFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_PLUGIN_H */
