// The stopped and outcome records: why an installation was given up.
#pragma once

constexpr int REASON_CAPACITY = 64;

// Matches one stopped-record text, "<token> <reason>\n" as the formatted
// scan "%32[a-f0-9] %63[a-z_]\n%n" reads it, over the whole text; the token
// must be a GateToken. true copies the token (33 bytes) and the reason
// (REASON_CAPACITY bytes).
bool parse_stop_line(const char* text, char* token_out, char* reason_out);
// 1 with the reason copied (reason_out holds REASON_CAPACITY bytes), 0 when
// absent or for another token, -1 when present but unreadable or malformed.
int read_stop_record(char* reason_out);
// Writes both records, keeping the first reason of the installation.
bool record_stop(const char* reason);
