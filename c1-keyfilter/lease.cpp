/*
 * Renews the broker's lease by writing the current time into the broker record, or answers why it
 * did not. The request passes from the active and stop records to the health and broker records,
 * all judged against one clock reading. A lapse outside the grace becomes a recorded stop, while a
 * reconnect that does not qualify is refused and records nothing.
 */
#include "lease.h"

#include <cstdint>
#include <cstring>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate/stop_record.h"
#include "reply.h"
#include "run_record.h"
#include "target.h"

namespace keyfilter {

namespace {

// With "none" as the reason, the reply shows the reason of a recorded stop instead, so the broker
// learns why its lease ended.
int lease_reply(bool ok) { return keyfilter_reply(ok, true, "none"); }

}  // namespace

int lease_action(const char* reconnect_token) {
    const bool reconnect = reconnect_token != nullptr;
    if (reconnect && std::strcmp(reconnect_token, gate_config.token) != 0)
        return keyfilter_reply(false, true, "lease_refused");

    char stop_reason[REASON_CAPACITY];
    const int active = read_active();
    const int stop = read_stop_record(stop_reason);
    if (active < 0 || stop < 0) return lease_reply(false);
    // Stopped, stale or changed: there is nothing to renew.
    if (stop == 1 || !same_boot || !target_intact()) return lease_reply(true);
    // A lease that cannot be recorded is no lease.
    if (!ensure_run_dir()) return lease_reply(false);

    const int64_t now = monotonic_ms();
    if (active == 0 && !reconnect) {
        // Before any guardian: a broker record that names no process.
        std::memcpy(active_record.token, gate_config.token, sizeof active_record.token);
        return lease_reply(write_run_record(BROKER_RECORD, now, 0, 0));
    }
    if (!guardian_alive()) return lease_reply(true);

    int64_t h_t1 = 0, h_t2 = 0, b_t1 = 0, b_t2 = 0;
    int h_code = 0, b_code = 0;
    const bool health = read_run_record(HEALTH_RECORD, &h_t1, &h_t2, &h_code);
    const bool broker = read_run_record(BROKER_RECORD, &b_t1, &b_t2, &b_code);
    const bool stale = broker && !fresh(b_t1);
    const bool grace = health && stale && broker_grace(b_t1, h_code);

    // A reconnect needs both records and an open grace, even when the lease has not lapsed yet.
    if (reconnect && !(broker && health && broker_grace(b_t1, h_code)))
        return keyfilter_reply(false, true, "lease_refused");

    bool expired = !health;
    // A starting guardian is spared the time checks. Otherwise h_t2 must be fresh, and h_t1 counts
    // only under HEALTH_READY.
    if (!expired && h_code != HEALTH_STARTING)
        expired = !fresh(h_t2) || (h_code == HEALTH_READY && !fresh(h_t1));
    if (!expired && stale && !grace) expired = true;
    // Without a broker record only a guardian's first lease within its first
    // 2000 ms is accepted.
    if (!expired && !broker)
        expired = h_code != HEALTH_STARTING || !run_record_absent(BROKER_RECORD) ||
                  now - active_record.activation_ms >= FRESH_MS;
    if (expired) return lease_reply(record_stop("lease_expired"));

    int64_t hold_until = broker ? b_t2 : 0;
    // A hold still running is kept. With FRESH_MS at 2000, a reconnect at 50000 holds until 52000,
    // and another at 51000 leaves 52000 in place.
    if ((reconnect || grace) && now >= b_t2) {
        // Health is written first: if that fails, the lease is not renewed either.
        if (!write_run_record(HEALTH_RECORD, h_t1, h_t2, HEALTH_RECONNECTING)) return lease_reply(false);
        hold_until = now + FRESH_MS;
    }
    return lease_reply(write_run_record(BROKER_RECORD, now, hold_until, 0));
}

}  // namespace keyfilter
