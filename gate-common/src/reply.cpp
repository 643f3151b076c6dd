/*
 * Turns a bool into a JSON literal or a process exit status.
 */
#include "gate/reply.h"

const char* json_bool(bool value) { return value ? "true" : "false"; }

int reply_exit_status(bool return_value) { return return_value ? 0 : 1; }
