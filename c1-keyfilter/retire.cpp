#include "retire.h"

#include <cstring>

#include "active_record.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/stop_record.h"
#include "reply.h"
#include "target.h"

namespace keyfilter {

int retire_boot_action(const char* token, UniqueFd&) {
    char reason[REASON_CAPACITY] = {};
    const int stop = read_stop_record(reason);
    // Only an attempt that ended with an orderly shutdown (which left the UI
    // alone) or never recorded an end is retired here; any other recorded
    // end is the restore's business.
    const bool refused = std::strcmp(token, gate_config.token) != 0 || read_active() < 0 || guardian_alive() ||
                         stop < 0 || (stop == 1 && std::strcmp(reason, "normal_shutdown") != 0) ||
                         !target_intact();
    if (refused || !remove_active_record()) return keyfilter_reply(false, true, "boot_retire_refused");
    return keyfilter_reply(true, true, stop == 1 ? "normal_shutdown" : "boot_retired");
}

}  // namespace keyfilter
