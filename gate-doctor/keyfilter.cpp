/*
 * Reports on c1-keyfilter as it stands and on a guardian start with given arguments, as checks
 * with a fix text and as facts. The full report settles gate_config, then looks at the stop
 * record, the active record, the RunDir and the target. The two record results, as numbers, feed
 * keyfilter::judge, which gives the state that is reported last. The dry run checks form,
 * StateDir, lock, config and arguments, and asks start_refusal only when config and arguments
 * hold. Both entry points must set the profile before anything calls gate_profile().
 */
#include "keyfilter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "c1-keyfilter/active_record.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/guard_check.h"
#include "gate/lock_file.h"
#include "gate/process.h"
#include "gate/profile.h"
#include "gate/unique_fd.h"
#include "c1-keyfilter/guardian.h"
#include "c1-keyfilter/locks.h"
#include "c1-keyfilter/profile.h"
#include "c1-keyfilter/reply.h"
#include "c1-keyfilter/run_record.h"
#include "shared_checks.h"
#include "stock_identity.h"
#include "c1-keyfilter/target.h"

namespace doctor {

namespace {

constexpr const char* SECTION = "c1-keyfilter";
constexpr const char* GUARD_SECTION = "c1-keyfilter guard (dry run)";

// Section and id are parameters because both entry points use this: the full report files it as
// run_dir.private, the dry run under GUARD_CHECK_RUN_DIR.
void check_run_dir(Report& report, const char* section, const char* id) {
    const char* run_dir = gate_profile().run_dir;
    char seen[DETAIL_CAPACITY];
    describe_path(run_dir, seen, sizeof seen);
    struct stat st;
    if (::lstat(run_dir, &st) != 0 && errno == ENOENT) {
        add_check(report, section, id, true, "", "absent: a guardian makes it (mode 0700)");
        return;
    }
    add_check(report, section, id, private_dir_ok(run_dir),
              "chown 0:0 /tmp/vorsel-root-keyfilter && chmod 0700 /tmp/vorsel-root-keyfilter",
              "root's directory without permission bits for group or others (%s)", seen);
}

// The times of a RunDir record of the current guardian, as ages.
void describe_run_record(Report& report, const char* name) {
    int64_t t1 = 0, t2 = 0;
    int code = 0;
    // A record that cannot be read as this guardian's is given as a fact, not as a failed check;
    // the verdict on health comes from keyfilter_healthy in check_active.
    if (!keyfilter::read_run_record(name, &t1, &t2, &code)) {
        add_fact(report, SECTION, name, "none of this guardian");
        return;
    }
    const int64_t now = monotonic_ms();
    // A t2 of 0 is printed as 0 and not subtracted, which would show the whole clock value as an
    // age. With now 90000, t1 88500 and t2 0 the line says 1500 ms and 0 ms.
    add_fact(report, SECTION, name, "t1 %lld ms ago, t2 %lld ms ago, code %d (fresh: younger than %lld ms)",
             static_cast<long long>(now - t1), static_cast<long long>(t2 == 0 ? 0 : now - t2), code,
             static_cast<long long>(keyfilter::FRESH_MS));
}

// 1 this arming's record, 0 none, -1 otherwise; the leftovers named.
int check_active(Report& report) {
    // Zeroed, so that after a negative result a filled token tells a readable record of another
    // arming from a file that could not be parsed.
    keyfilter::ActiveRecord earlier{};
    const int active = keyfilter::read_active(&earlier);
    // Room for the 36 characters of a Linux boot id and the terminator.
    char running[37] = {};
    (void)running_boot_id(running);
    if (active == 0) {
        add_check(report, SECTION, "active.none", true, "", "no active record: no attempt on file");
    } else if (active < 0 && earlier.token[0] != '\0') {
        // The boot id selects the remedy: a record from an earlier boot is retired by its own
        // token, while one from the running boot is restored.
        const bool earlier_boot = std::strcmp(earlier.boot_id, running) != 0;
        add_check(report, SECTION, "active.other_arming", false,
                  earlier_boot ? "c1-keyfilter --retire-boot TOKEN, TOKEN the record's own (shown in the detail)"
                               : "c1-keyfilter --restore",
                  "the active record is of another arming: token %s, boot %s%s", earlier.token, earlier.boot_id,
                  earlier_boot ? " (an earlier boot)" : "");
    } else if (active < 0) {
        add_check(report, SECTION, "active.readable", false, "c1-keyfilter --restore",
                  "<StateDir>/active is present but unreadable or malformed");
    } else {
        // Only in this branch does the record belong to the present arming, so only here is the
        // shared keyfilter::active_record read; the branch for another arming uses the local copy.
        const bool alive = keyfilter::guardian_alive();
        add_fact(report, SECTION, "active record", "token %s, guardian pid %ld", keyfilter::active_record.token,
                 keyfilter::active_record.pid);
        // The format is chosen at run time. Both texts take exactly one %ld, and a changed text
        // must keep that, or the pid argument no longer fits.
        add_check(report, SECTION, "guardian.alive", alive, "c1-keyfilter --restore",
                  alive ? "guardian %ld runs" : "the active record names guardian %ld, which is not running",
                  keyfilter::active_record.pid);
        // Heartbeat and lease are looked at only for a running guardian; for one that is gone the
        // failed check above already says enough.
        if (alive) {
            add_check(report, SECTION, "guardian.healthy", keyfilter::keyfilter_healthy(),
                      "the arming party must keep the heartbeats and the broker its --lease",
                      "fresh heartbeats of the guardian and a fresh broker lease");
            describe_run_record(report, keyfilter::HEALTH_RECORD);
            describe_run_record(report, keyfilter::BROKER_RECORD);
        }
    }
    return active;
}

void check_target(Report& report, const GateConfig& config, bool lines_ok) {
    // The variant indexes the targets array, and a config that did not load may hold a number
    // outside it. Both -1 and KEYFILTER_VARIANT_COUNT fall back to entry 0.
    const int variant = config.variant >= 0 && config.variant < keyfilter::KEYFILTER_VARIANT_COUNT ? config.variant : 0;
    const char* path = keyfilter::kf_paths().targets[variant];
    const StockIdentity target = plain_identity(path);
    if (!target.ok) {
        add_check(report, SECTION, "target.present", false, "", "%s: %s", path, target.problem);
        return;
    }
    char lines[DETAIL_CAPACITY];
    identity_lines(target.identity, lines, sizeof lines);
    add_fact(report, SECTION, "target", "%s", path);
    add_fact(report, SECTION, "target identity", "%s", lines);
    // The facts above are given even without usable config lines, since the fix text below sends
    // the reader to them.
    if (!lines_ok) return;
    add_check(report, SECTION, "target.intact", keyfilter::target_intact(),
              "write the config's dev, ino, size and mtime_ns lines as the target identity below shows",
              "the target is the file the config names and passes the file rules (root's or on a read-only "
              "squashfs, one link, executable, not writable by group or others)");
}

}  // namespace

void keyfilter_checks(Report& report) {
    gate_set_profile(&keyfilter::C1_KEYFILTER_PROFILE);
    check_state_dir(report, SECTION, keyfilter::state_dir_trusted());
    char path[GATE_PATH_MAX];
    // path is filled only when state_file_path succeeds; if it fails, the lock check is left out.
    // The same buffer is then used again for the second lock.
    if (state_file_path(keyfilter::STATE_LOCK_NAME, path)) check_lock(report, SECTION, "lock.file", path, false);
    if (state_file_path(keyfilter::EFFECT_LOCK_NAME, path)) check_lock(report, SECTION, "effect_lock.file", path, false);
    GateConfig config{};
    bool lines_ok = false;
    const bool loaded = check_config(report, SECTION, config, &lines_ok);
    check_boot(report, SECTION, config, loaded);
    // Functions such as read_stop_record compare with the global gate_config, so the partly read
    // config is put there before the stop and active records are looked at.
    if (!loaded) gate_config = config;
    const int stop = check_stop_record(report, SECTION, "arm again with a new token: a stop record is never cleared");
    const int active = check_active(report);
    check_run_dir(report, SECTION, "run_dir.private");
    check_target(report, config, lines_ok);

    // The first argument is false as soon as one record has the result -1: active 1 with stop -1
    // gives false, active 0 with stop 0 gives true.
    const keyfilter::Verdict verdict = keyfilter::judge(active >= 0 && stop >= 0, active, stop);
    add_fact(report, SECTION, "state", "%s (healthy %s, stock verified %s)", verdict.state,
             verdict.healthy ? "true" : "false", verdict.stock ? "true" : "false");
    const bool fine = std::strcmp(verdict.state, "stock") == 0 || std::strcmp(verdict.state, "armed") == 0;
    // A stop record outranks an active one: with stop 1 and active 1 the advice is a new token.
    // Otherwise active 1 and -1 both lead to the restore text.
    const char* fix = stop > 0 ? "arm again with a new token: a stop record is never cleared"
                      : active != 0 ? "c1-keyfilter --restore (or --retire-boot TOKEN after a reboot)"
                                    : "write the config with the target identity below";
    add_check(report, SECTION, "state", fine, fix, "--status would say \"%s\"", verdict.state);
}

// args[0] is the guard form, args[1] the token, and args[2] to args[5] are IN, CONTROLLER, OUT and
// SECONDS.
void keyfilter_guard_dry_run(Report& report, char* const args[6]) {
    gate_set_profile(&keyfilter::C1_KEYFILTER_PROFILE);
    const keyfilter::GuardOptions* options = keyfilter::guard_form_options(args[0]);
    add_check(report, GUARD_SECTION, "guard.form", options != nullptr,
              "one of --guard, --guard-resumable, --guard-reconnect, --guard-resumable-reconnect, "
              "--guard-wait-input, --guard-resumable-wait-input, --guard-boot-wait-input",
              "%s is a guard form (else: arguments_invalid)", args[0]);
    const bool trusted = keyfilter::state_dir_trusted();
    add_check(report, GUARD_SECTION, "guard.state_dir", trusted, "see the state_dir checks of c1-keyfilter",
              "the StateDir passes the lock's trust rule (else: state_untrusted)");
    char path[GATE_PATH_MAX];
    if (trusted && state_file_path(keyfilter::STATE_LOCK_NAME, path))
        check_guard_lock(report, GUARD_SECTION, path,
                         "the state lock is free now (the guard form waits 1000 ms for it; else: state_untrusted)");
    const bool loaded = config_load();
    add_check(report, GUARD_SECTION, "guard.config", loaded, "see the config checks of c1-keyfilter",
              "the config loads (else: config_invalid)");
    keyfilter::GuardArguments arguments{};
    // The null test comes first because *options is dereferenced in the same expression; an
    // unknown form therefore fails this check as well.
    const bool valid = options != nullptr && keyfilter::parse_guard_arguments(&args[1], *options, &arguments);
    add_check(report, GUARD_SECTION, "guard.arguments", valid,
              "IN, CONTROLLER, OUT and SECONDS are decimal numbers below 2^31, SECONDS at most 60 (0 for the boot wait)",
              "IN %s, CONTROLLER %s, OUT %s, SECONDS %s (else: arguments_invalid)", args[2], args[3], args[4], args[5]);
    // Placed after both checks, so that one run names a bad config and bad arguments together.
    if (!loaded || !valid) return;
    GuardReport guard_report = {&report, GUARD_SECTION};
    const GuardCheckVisitor visitor = guard_visitor(guard_report);
    (void)keyfilter::start_refusal(arguments.token, arguments.input_fd, arguments.controller_fd, arguments.output_fd,
                                   &visitor);
    // Repeats the RunDir check under the guard's own id, so the dry run shows the directory's mode
    // and the command that corrects it.
    check_run_dir(report, GUARD_SECTION, GUARD_CHECK_RUN_DIR);
}

}  // namespace doctor
