// Building blocks of the gates' one-line JSON replies. The programs print;
// the library only formats.
#pragma once

// The backend member every reply carries.
constexpr const char* GATE_BACKEND = "d1-edidiv-ided";

// The JSON word of a flag.
const char* json_bool(bool value);

// The exit status that goes with a reply: 0 exactly when it says
// "returnValue":true.
int reply_exit_status(bool return_value);
