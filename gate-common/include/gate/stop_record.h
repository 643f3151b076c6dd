// The stopped and outcome records: why an installation was given up.
#pragma once

constexpr int REASON_CAPACITY = 64;

// 1 with the reason copied (reason_out holds REASON_CAPACITY bytes), 0 when
// absent or for another token, -1 when present but unreadable or malformed.
int read_stop_record(char* reason_out);
// Writes both records, keeping the first reason of the installation.
bool record_stop(const char* reason);
