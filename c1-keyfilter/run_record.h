// The RunDir records that carry the gate's liveness between processes:
// "health", the guardian's heartbeat, and "broker", the broker's lease. Both
// are bound to the guardian the active record names; each replacement is
// atomic (rename) but never synced, since /tmp does not outlive a boot.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keyfilter {

constexpr const char* HEALTH_RECORD = "health";
constexpr const char* BROKER_RECORD = "broker";

constexpr int64_t FRESH_MS = 2000;          // a proof of life this old is stale
constexpr int64_t BROKER_GRACE_MS = 15000;  // a lapsed lease may reconnect within this
constexpr int HEALTH_CODE_MAX = 4;          // 0 starting .. 4 reconnecting
constexpr int BROKER_CODE_MAX = 1;

enum HealthCode { HEALTH_STARTING, HEALTH_READY, HEALTH_WAITING, HEALTH_VERIFIED, HEALTH_RECONNECTING };

struct RunRecord {
    char token[33];
    long pid;
    uint64_t start_time;
    int64_t t1;
    int64_t t2;
    int code;
};

constexpr size_t RUN_RECORD_CAPACITY = 256;

// The file format: text[0 .. length) (a NUL after it) is one record exactly
// as the writer formats it, with times and code not negative and the code at
// most code_max. Fills out only on true.
bool parse_run_record(const char* text, size_t length, int code_max, RunRecord& out);

// Creates the RunDir (mode 0700) when missing, then requires it private.
bool ensure_run_dir();

// Replaces RunDir/name with the in-memory active record's token, pid and
// start time and the given values.
bool write_run_record(const char* name, int64_t t1, int64_t t2, int code);

// True when a valid record of the current guardian (or, for "broker", one
// written before any guardian existed: pid 0, start time 0) was read; the
// out-values are meaningful only then.
bool read_run_record(const char* name, int64_t* t1, int64_t* t2, int* code);

// Nothing at RunDir/name.
bool run_record_absent(const char* name);

// 0 < t <= now and now - t < 2000.
bool fresh_at(int64_t t, int64_t now);
bool fresh(int64_t t);
// The C1 form, code 2, 3 or 4, 0 < t <= now and now - t < 15000.
bool broker_grace_at(int64_t t, int code, int64_t now);
bool broker_grace(int64_t t, int code);

}  // namespace keyfilter
