/* Test plug-in with the version symbol but none of the three entries. */
#include "vesk/plugin.h"

VESK_PLUGIN_DECLARE_ABI();

int vesk_test_unrelated(void) {
    return 1;
}
