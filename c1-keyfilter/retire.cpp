#include "retire.h"

#include "reply.h"

// Not yet part of this build: refused without touching a record.
int retire_boot_action(const char*, UniqueFd&) { return keyfilter_reply(false, true, "boot_retire_refused"); }
