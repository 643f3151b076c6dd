/*
 * Reports on c1-gate as it stands and on a guardian start that has not happened yet, turning
 * findings into checks with a fix text or into plain facts. Both entry points install the c1-gate
 * profile first, because gate_profile() dereferences whatever was set last. The full report
 * settles gate_config, then takes one status view and passes it to the helpers for the records and
 * the state. The dry run goes from StateDir and lock to config and arguments, and ends there if
 * either of the last two fails, since the rest builds on both.
 */
#include "c1_gate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "c1-gate/active_record.h"
#include "c1-gate/envelope.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/guard_check.h"
#include "gate/lock_file.h"
#include "gate/profile.h"
#include "gate/unique_fd.h"
#include "c1-gate/guardian.h"
#include "c1-gate/install.h"
#include "c1-gate/profile.h"
#include "shared_checks.h"
#include "c1-gate/state_lock.h"
#include "c1-gate/status.h"
#include "stock_identity.h"
#include "c1-gate/topology.h"

namespace doctor {

namespace {

constexpr const char* SECTION = "c1-gate";
constexpr const char* GUARD_SECTION = "c1-gate --guard (dry run)";

// The path plays no part here: a file replaced under the same name normally differs in inode, and
// a rewrite of the same inode shows in size or mtime_ns. One differing field is enough to refuse
// the match.
bool same_identity(const FileIdentity& a, const FileIdentity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

void check_run_dir(Report& report) {
    const char* run_dir = gate_profile().run_dir;
    char seen[DETAIL_CAPACITY];
    describe_path(run_dir, seen, sizeof seen);
    struct stat st;
    // lstat looks at the name itself, so a dangling symlink counts as present and goes on to the
    // usability check. Only ENOENT is taken as absence; another lstat error also falls through to
    // that check.
    if (::lstat(run_dir, &st) != 0 && errno == ENOENT) {
        add_check(report, SECTION, "run_dir.private", true, "", "absent: the arming party makes it to place the gate copy");
        return;
    }
    add_check(report, SECTION, "run_dir.private", c1gate::run_dir_usable(),
              "chown 0:0 /tmp/vorsel-root-gate && chmod 0700 /tmp/vorsel-root-gate",
              "root's directory without permission bits for group or others (%s)", seen);
}

// needed: a missing copy fails (a guardian about to arm needs it).
void check_gate_copy(Report& report, const char* section, const char* id, bool needed) {
    const char* gate = c1gate::c1_paths().gate_paths[0];
    char seen[DETAIL_CAPACITY];
    describe_path(gate, seen, sizeof seen);
    struct stat st;
    if (::lstat(gate, &st) != 0 && errno == ENOENT) {
        // With needed false, as c1_gate_checks passes it, an absent copy still passes and the
        // detail merely says that arming needs it.
        add_check(report, section, id, !needed, "copy c1-gate there as root, mode 0755", "absent: needed to arm (%s)",
                  gate);
        return;
    }
    add_check(report, section, id, c1gate::gate_copy_usable(),
              "copy c1-gate there as root: chown 0:0, chmod 0755 (no write bit for group or others)",
              "root's executable regular file, not writable by group or others (%s)", seen);
}

// Branches on view.record: below 0 the file could not be read, 0 means no record, and otherwise
// the fields come from the shared c1gate::active_record. The caller therefore has to take the
// status view before it calls this.
void check_records(Report& report, const c1gate::StatusView& view) {
    if (view.record < 0) {
        add_check(report, SECTION, "active.readable", false, "c1-gate --restore",
                  "<StateDir>/active is present but unreadable or malformed");
        return;
    }
    if (view.record == 0) {
        add_check(report, SECTION, "active.none", true, "", "no active record: no attempt on file");
        return;
    }
    const c1gate::ActiveRecord& record = c1gate::active_record;
    // Ownership only selects the fix text below. The comparison uses the global gate_config, which
    // c1_gate_checks fills with the partly read config when the load failed.
    const bool own = std::strcmp(record.token, gate_config.token) == 0;
    const bool alive = c1gate::recorded_guardian_alive();
    add_fact(report, SECTION, "active record", "token %s, guardian pid %ld, %d mounts", record.token,
             record.guardian_pid, record.mount_count);
    if (!alive) {
        add_check(report, SECTION, "guardian.alive", false,
                  own ? "c1-gate --restore (or the next Home press) undoes the mounts and removes the record"
                      : "c1-gate --restore, or the next arming, undoes the other token's record",
                  "the active record names guardian %ld, which is not running: a leftover of a killed guardian",
                  record.guardian_pid);
        // Ends before the lease check: with the guardian gone, the age of its lease would add
        // nothing to the failure already reported.
        return;
    }
    add_check(report, SECTION, "guardian.alive", true, "", "guardian %ld runs", record.guardian_pid);
    add_check(report, SECTION, "lease.fresh", c1gate::lease_is_fresh(),
              "the arming party must send PING within every 2000 ms",
              "the guardian's lease names it and is younger than 2000 ms");
}

// Tries the exact match first and then the known mistakes, from the specific to the general. Each
// verdict returns, so a run reports one cause and not several. The stock lines are added as a fact
// before any verdict, because the fix text refers the reader to them.
void check_identity(Report& report, const char* section, const GateConfig& config, bool lines_ok) {
    const StockIdentity stock = c1_stock_identity();
    if (!stock.ok) {
        add_check(report, section, "identity.read", false, "run the doctor as root", "%s", stock.problem);
        return;
    }
    char lines[DETAIL_CAPACITY];
    identity_lines(stock.identity, lines, sizeof lines);
    add_fact(report, section, "stock identity", "%s", lines);
    add_fact(report, section, "stock identity read", "%s",
             stock.detached > 0 ? "through our mount, detached in a private namespace" : "directly (nothing of ours covers it)");
    // Without usable identity lines there is nothing to compare, yet the fact above already gives
    // the values to write.
    if (!lines_ok) return;
    if (same_identity(stock.identity, config.identity)) {
        add_check(report, section, "identity.stock", true, "", "the config names the stock Home executable");
        return;
    }
    const char* fix = "write the config's dev, ino, size and mtime_ns lines as the stock identity below shows";
    // Asked before the seconds test and the general mismatch, so that an identity taken through
    // the mount is named as such and not just as different.
    if (c1gate::identity_names_gate_copy(config.identity)) {
        add_check(report, section, "identity.gate_copy", false, fix,
                  "the config names the gate copy, not the stock file: its identity was taken while our mount "
                  "covered the Home path");
        return;
    }
    const FileIdentity& s = stock.identity;
    // The other three fields must match, so only the unit of the time can be wrong. Integer
    // division drops the fraction: a stock mtime_ns of 12000000345 gives 12, and a config holding
    // 12 is recognised as seconds.
    if (s.dev == config.identity.dev && s.ino == config.identity.ino && s.size == config.identity.size &&
        config.identity.mtime_ns == s.mtime_ns / 1000000000ULL) {
        add_check(report, section, "identity.mtime_seconds", false, fix,
                  "mtime_ns holds the modification time in seconds; it must be in nanoseconds");
        return;
    }
    add_check(report, section, "identity.stock", false, fix,
              "the config's identity is not the stock Home executable's");
}

void check_state(Report& report, const c1gate::StatusView& view) {
    add_fact(report, SECTION, "state", "%s (mounted %s, healthy %s, stock verified %s)", view.state,
             view.mounted ? "true" : "false", view.healthy ? "true" : "false", view.stock_verified ? "true" : "false");
    // The detail goes through "%s" because it is chosen at run time. unsupported_topology is
    // consulted only when view.topology is false, to tell a layout that cannot be supported from
    // records that disagree with the mounts.
    add_check(report, SECTION, "mount_topology", view.topology, "c1-gate --restore",
              "%s", view.topology ? "the mounts agree with the records and no other namespace sees a protected path"
                  : c1gate::unsupported_topology ? "unsupported mount topology (another namespace sees a protected path, or shared propagation)"
                                                : "the mounts do not agree with the records, or a record cannot be read");
    const bool leftover_mounts = view.mounted && !view.alive;
    // Only these two names pass; a state name added elsewhere fails here until it is listed.
    const bool fine = std::strcmp(view.state, "stock") == 0 || std::strcmp(view.state, "armed") == 0;
    // The order decides the advice. A stopped state with leftover mounts gets the new token text,
    // and the mounts are then named in the detail only. The config advice remains for a state that
    // is not stopped, has no leftover mounts and has record 0.
    const char* fix = std::strcmp(view.state, "stopped") == 0 ? "arm again with a new token: a stop record is never cleared"
                      : leftover_mounts || view.record != 0   ? "c1-gate --restore"
                                                              : "write the config with the stock identity below";
    add_check(report, SECTION, "state", fine, fix, "--status would say \"%s\"%s", view.state,
              leftover_mounts ? ", with mounts of a guardian that no longer runs" : "");
}

}  // namespace

void c1_gate_checks(Report& report) {
    gate_set_profile(&c1gate::C1_GATE_PROFILE);
    check_state_dir(report, SECTION, c1gate::state_dir_trusted());
    check_lock(report, SECTION, "lock.file", c1gate::c1_paths().lock, false);
    GateConfig config{};
    bool lines_ok = false;
    const bool loaded = check_config(report, SECTION, config, &lines_ok);
    check_boot(report, SECTION, config, loaded);
    // check_records compares tokens with the global gate_config, not with the local copy. After a
    // failed load this hands over whatever check_config could fill in, so it has to come before
    // the stop record and the status view.
    if (!loaded) gate_config = config;
    (void)check_stop_record(report, SECTION, "arm again with a new token: a stop record is never cleared");
    // Taken once and shared, so that check_records and check_state describe the same look at the
    // system even if a guardian starts or ends meanwhile.
    const c1gate::StatusView view = c1gate::status_view();
    check_records(report, view);
    check_run_dir(report);
    check_gate_copy(report, SECTION, "gate_copy", false);
    add_check(report, SECTION, "checkpoint_paths", c1gate::checkpoint_paths_trusted(),
              "remove what someone else made at /tmp/checkpoint (or make it root's, not writable by others)",
              "whatever exists of the checkpoint paths is root's");
    check_identity(report, SECTION, config, lines_ok);
    check_state(report, view);
}

// args[0] is the token and goes to guard_refusal unparsed; args[1] to args[3] are the numbers that
// parse_guard_arguments turns into in, out and seconds.
void c1_guard_dry_run(Report& report, char* const args[4]) {
    gate_set_profile(&c1gate::C1_GATE_PROFILE);
    const bool trusted = c1gate::state_dir_trusted();
    add_check(report, GUARD_SECTION, "guard.state_dir", trusted, "see the state_dir checks of c1-gate",
              "the StateDir passes the lock's trust rule (else: state_untrusted)");
    // The lock is tried only inside a StateDir that passed the trust rule; otherwise the failed
    // check above already stands for the same refusal.
    if (trusted)
        check_guard_lock(report, GUARD_SECTION, c1gate::c1_paths().lock,
                         "the state lock can be taken at once (the guard form tries once and never waits; else: state_untrusted)");
    const bool loaded = config_load();
    add_check(report, GUARD_SECTION, "guard.config", loaded, "see the config checks of c1-gate",
              "the config loads (else: config_invalid)");
    long in = 0, out = 0, seconds = 0;
    const bool valid = c1gate::parse_guard_arguments(args[1], args[2], args[3], &in, &out, &seconds);
    add_check(report, GUARD_SECTION, "guard.arguments", valid,
              "IN, OUT and SECONDS are decimal numbers below 2^31, SECONDS at most 60",
              "IN %s, OUT %s, SECONDS %s (else: arguments_invalid)", args[1], args[2], args[3]);
    // Tested only now, so that a bad config and bad arguments are both reported in one run. The
    // code below needs the parsed descriptors and a loaded gate_config.
    if (!loaded || !valid) return;
    GuardReport guard_report = {&report, GUARD_SECTION};
    // guard_refusal reports its single checks through this visitor, which is why its own result
    // can be dropped.
    const GuardCheckVisitor visitor = guard_visitor(guard_report);
    (void)c1gate::guard_refusal(args[0], in, out, &visitor);
    bool mounted = false;
    const int record = c1gate::read_active_record();
    // The order of the operands matters: adoption is tried only for a record that was read, and
    // the flag is looked at only after adoption succeeded. With record 1 and adoption refused this
    // stays false, and the attempt check below fails because record is not 0.
    const bool foreign_gone = record == 1 && c1gate::adopt_foreign_record() && c1gate::active_record_adopted;
    // This call also fills mounted, so it must run before the existing_attempt check, although its
    // own result is reported after it.
    const bool topology = c1gate::check_mount_topology(&mounted, false);
    // An adopted foreign record passes whether or not something is mounted, since its attempt is
    // undone first. Without one, record must be 0 and nothing mounted; an unreadable record, below
    // 0, fails.
    add_check(report, GUARD_SECTION, "guard.existing_attempt", foreign_gone || (record == 0 && !mounted),
              "c1-gate --restore, then arm with a new token",
              "no attempt on file and nothing of ours mounted (else: existing_attempt, which burns the token)%s",
              foreign_gone ? "; another token's record of a gone guardian is undone first" : "");
    add_check(report, GUARD_SECTION, "guard.mount_topology", topology, "c1-gate --restore",
              "the mount topology is supported (else: unsupported_mount_topology)");
    // The config's identity against the stock file (the guardian compares
    // it before its journal once nothing of ours is mounted).
    check_identity(report, GUARD_SECTION, gate_config, true);
}

}  // namespace doctor
