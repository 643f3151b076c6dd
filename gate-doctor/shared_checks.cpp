/*
 * Holds the checks that work for any section the caller names: StateDir, locks, config, boot id
 * and stop record. The verdicts mostly come from the gate's own functions, and this code turns
 * them into ids, words and fixes. Control returns early where a failure leaves nothing further to
 * judge. check_config must run before check_boot, which takes the config it filled and its result.
 */
#include "shared_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "gate/files.h"
#include "gate/lock_file.h"
#include "gate/profile.h"
#include "gate/stop_record.h"
#include "gate/unique_fd.h"
#include "words.h"

namespace doctor {

namespace {

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symbolic link";
    return "special file";
}

const char* strict_rule_words() {
    return gate_profile().strict_mode == StrictMode::EXACT_0600 ? "mode exactly 0600"
                                                                : "no permission bit for group or others";
}

// The pid /proc/locks shows holding a lock on the file at path, or 0 when
// none is found (the table too large to read whole counts as none).
long lock_holder(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return 0;
    // Static, to keep 64 KiB off the stack; each call overwrites it.
    static char table[65536];
    if (read_small_file("/proc/locks", table, sizeof table, false) < 0) return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the file is
    // major:minor:inode, the first two in hexadecimal.
    char file[64];
    // Device 8:1 with inode 5678 gives " 08:01:5678 ". The spaces at both ends keep it from
    // matching inside a longer number, such as inode 56789.
    std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (const char* line = table; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const char* at = std::strstr(line, file);
        // strstr searches the whole rest of the table, so a hit beyond this line's end belongs to
        // a later line and is left for that line's turn.
        if (at != nullptr && (end == nullptr || at < end)) {
            // The match begins at the space before the device, right after the pid. The first loop
            // skips further spaces and the second walks back over the digits to the pid's first
            // one, so the example line yields 1234.
            const char* pid = at;
            while (pid > line && pid[-1] == ' ') pid--;
            while (pid > line && pid[-1] != ' ') pid--;
            return std::strtol(pid, nullptr, 10);
        }
        if (end == nullptr) break;
        line = end + 1;
    }
    return 0;
}

}  // namespace

namespace {

// The visitor's callback. The check's name serves as the id and as the key for both its words and
// its fix; the report keeps the pointer, so the name must stay valid until printing. The words go
// through "%s" so that a percent sign in them is not read as a format.
void add_guard_check(void* context, const char* check, bool pass) {
    const GuardReport& target = *static_cast<const GuardReport*>(context);
    add_check(*target.report, target.section, check, pass, guard_check_fix(check), "%s", guard_check_words(check));
}

}  // namespace

// The visitor holds a pointer to target, which must therefore live as long as the visitor is used.
GuardCheckVisitor guard_visitor(GuardReport& target) { return {add_guard_check, &target}; }

void describe_path(const char* path, char* out, size_t capacity) {
    struct stat st;
    // lstat describes a symbolic link itself, not what it points to. On failure the error's text
    // takes the place of the description, so callers can print the result in either case.
    if (::lstat(path, &st) != 0) {
        std::snprintf(out, capacity, "%s: %s", path, std::strerror(errno));
        return;
    }
    std::snprintf(out, capacity, "%s: %s, mode %04o, owner %u:%u", path, file_kind(st.st_mode),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
}

void check_state_dir(Report& report, const char* section, bool trusted) {
    const char* dir = gate_profile().state_dir;
    char seen[DETAIL_CAPACITY];
    describe_path(dir, seen, sizeof seen);
    const bool parents = path_parents_trusted(dir);
    add_check(report, section, "state_dir.parents", parents,
              "make every directory above it root's and not writable by group or others",
              "the directories above the StateDir are root's and not writable by group or others");
    // The directory's own rule is asked only once its ancestors pass.
    if (parents)
        add_check(report, section, "state_dir.private", private_dir_ok(dir),
              "chown 0:0 <StateDir> && chmod 0700 <StateDir> (no permission bit for group or others)",
              "root's directory without permission bits for group or others (%s)", seen);
    // The verdict comes from the caller and is added whatever the two checks above found; those
    // are there to explain a refusal.
    add_check(report, section, "state_dir.trusted", trusted, "see the failing state_dir checks above",
              "every lock attempt of the gate accepts the StateDir (a refusal answers state_untrusted)");
}

void check_lock(Report& report, const char* section, const char* id, const char* path, bool required) {
    char seen[DETAIL_CAPACITY];
    describe_path(path, seen, sizeof seen);
    struct stat st;
    if (::lstat(path, &st) != 0 && errno == ENOENT) {
        // Absence fails only when required is set; otherwise a StateDir that has not been used yet
        // still passes.
        add_check(report, section, id, !required, "the gate makes it at its first call; check the StateDir",
                  "absent: %s", required ? "the gate does not create it" : "the first call of the gate creates it");
        return;
    }
    const UniqueFd lock = try_existing_lock(path);
    // Saved at once, because lock_holder and the formatting below make calls that can change
    // errno.
    const int error = errno;
    if (lock.valid()) {
        add_check(report, section, id, true, "", "root's regular file, no bits for group or others, free (%s)", seen);
        return;
    }
    // Another open of the file has the lock. The check then goes under lock.held instead of the
    // caller's id, so that a busy lock can be told from a bad file.
    if (error == EWOULDBLOCK) {
        add_check(report, section, "lock.held", false, "wait for the process that holds it to finish",
                  "process %ld holds %s now (0: not found in /proc/locks): a gate call waits for it and then "
                  "answers state_untrusted",
                  lock_holder(path), path);
        return;
    }
    // EPERM stands for a file that breaks the ownership or mode rule and is reported as lock.file.
    // Other errors keep the caller's id and show their own text.
    add_check(report, section, error == EPERM ? "lock.file" : id, false,
              "the lock file must be root's regular file with no bits for group or others: chown 0:0 and chmod 0600 "
              "it, or remove it and let the gate make it",
              "%s (%s)", seen, error == EPERM ? "untrusted" : std::strerror(error));
}

void check_guard_lock(Report& report, const char* section, const char* path, const char* words) {
    struct stat st;
    const bool absent = ::lstat(path, &st) != 0 && errno == ENOENT;
    // An absent file is not tried and counts as free. The saved errno is looked at below only when
    // the try failed, so a stale value does no harm.
    const UniqueFd lock = absent ? UniqueFd() : try_existing_lock(path);
    const int error = errno;
    const bool free = absent || lock.valid();
    add_check(report, section, free ? "guard.lock" : error == EWOULDBLOCK ? "lock.held" : "lock.file", free,
              "wait for the holder (see /proc/locks), or fix the lock file (see the gate's lock.file check)", "%s",
              words);
}

bool check_config(Report& report, const char* section, GateConfig& config, bool* lines_ok) {
    char path[GATE_PATH_MAX];
    // Cleared before the first return, so that after a missing config check_boot finds an empty
    // boot_id and compares nothing.
    config = GateConfig{};
    *lines_ok = false;
    if (!state_file_path("config", path)) {
        add_check(report, section, "config.present", false, "", "the config path does not fit");
        return false;
    }
    struct stat st;
    if (::lstat(path, &st) != 0) {
        add_check(report, section, "config.present", false,
                  "the arming party writes <StateDir>/config (see docs/installing.md)", "%s: %s", path,
                  std::strerror(errno));
        return false;
    }
    add_check(report, section, "config.present", true, "", "%s exists", path);
    char seen[DETAIL_CAPACITY];
    describe_path(path, seen, sizeof seen);
    // A null problem means the file meets the rule. The id names the kind of problem, so "mode"
    // gives config.mode, and a problem other than "mode" or "not_root" counts as
    // config.not_regular.
    const char* problem = strict_file_problem(st);
    const char* id = problem == nullptr                       ? "config.file"
                     : std::strcmp(problem, "mode") == 0      ? "config.mode"
                     : std::strcmp(problem, "not_root") == 0  ? "config.owner"
                                                              : "config.not_regular";
    add_check(report, section, id, problem == nullptr,
              gate_profile().strict_mode == StrictMode::EXACT_0600 ? "chown 0:0 <StateDir>/config && chmod 0600 <StateDir>/config"
                                                                   : "chown 0:0 <StateDir>/config && chmod 0600 <StateDir>/config (any mode without group or other bits)",
              "a regular file of root's with %s (%s)", strict_rule_words(), seen);

    char text[CONFIG_TEXT_CAPACITY];
    // Read even when the file check above failed, so that one run shows a wrong owner or mode
    // together with a malformed line.
    const long length = read_config_text(text, false);
    if (length < 0) {
        add_check(report, section, "config.readable", false,
                  "write it again as the arming party does: at most 511 bytes, no NUL byte",
                  "cannot be read whole within 511 bytes without a NUL byte");
        return false;
    }
    // A null what means that no line is at fault. Otherwise what picks the entry in the table
    // below and line gives the number to print: "dev" becomes config.dev. The number is kept apart
    // because a carriage return can be on more than one line.
    const ConfigProblem found = config_problem(text, static_cast<size_t>(length), config);
    static const struct {
        const char* what;
        const char* id;
        const char* words;
    } LINES[] = {
        {"magic", "config.magic", "line 1 is not one of the gate's magic lines"},
        {"token", "config.token", "line 2 is not \"token \" and 32 lower-case hex digits"},
        {"boot", "config.boot", "line 3 is not \"boot \" and a boot id of 36 lower-case characters"},
        {"dev", "config.dev", "line 4 is not \"dev \" and a decimal number (no sign, no leading zero)"},
        {"ino", "config.ino", "line 5 is not \"ino \" and a decimal number"},
        {"size", "config.size", "line 6 is not \"size \" and a decimal number"},
        {"mtime_ns", "config.mtime_ns", "line 7 is not \"mtime_ns \" and a decimal number"},
        {"trailing", "config.trailing", "more follows the mtime_ns line's line feed"},
        {"crlf", "config.crlf", "the line ends with a carriage return (CRLF line ends): only a line feed ends a line"},
    };
    *lines_ok = found.what == nullptr;
    if (found.what == nullptr) {
        add_check(report, section, "config.lines", true, "", "all seven lines are well-formed");
    } else {
        for (const auto& line : LINES) {
            if (std::strcmp(line.what, found.what) != 0) continue;
            add_check(report, section, line.id, false,
                      "write the config again: each line exactly as docs/installing.md shows, ended by one line feed",
                      "line %d: %s", found.line, line.words);
        }
    }
    // The loader's answer is the one returned; lines_ok reports only on the text. The two can
    // differ, since the text was parsed whatever the file check said.
    const bool loaded = config_load();
    add_check(report, section, "config.load", loaded, "fix the config checks above",
              "the gate loads the config (a refusal answers config_invalid)");
    return loaded;
}

void check_boot(Report& report, const char* section, const GateConfig& config, bool loaded) {
    // 36 characters of boot id and the closing NUL.
    char running[37];
    if (!running_boot_id(running)) {
        add_check(report, section, "boot.readable", false, "", "the running kernel's boot id cannot be read");
        return;
    }
    // No boot id was taken from the config, so there is nothing to compare; the failing config
    // checks already tell why.
    if (config.boot_id[0] == '\0') return;
    // For a loaded config the gate's own same_boot is used. For a refused one the id that was
    // parsed is compared here, so an earlier boot still shows beside the other failures.
    const bool same = loaded ? same_boot : std::strcmp(running, config.boot_id) == 0;
    add_check(report, section, "boot.same", same,
              "the config is of an earlier boot: write it again with the running boot id (cat "
              "/proc/sys/kernel/random/boot_id) and a new token",
              "config boot %s, running boot %s", config.boot_id, running);
}

int check_stop_record(Report& report, const char* section, const char* fix_text) {
    char reason[REASON_CAPACITY] = {};
    // Zero means no record, a positive result a record whose reason is now filled in, and a
    // negative one a record that could not be read. The same number goes back to the caller, so it
    // can tell the last two apart although both fail.
    const int stop = read_stop_record(reason);
    if (stop == 0) {
        add_check(report, section, "stop.none", true, "", "no stop record for the config's token");
    } else if (stop > 0) {
        add_check(report, section, "stop.recorded", false, fix_text,
                  "the installation of this token was stopped (%s): it never arms again", reason);
    } else {
        add_check(report, section, "stop.readable", false, "remove <StateDir>/stopped only if it is not root's file",
                  "the stop record cannot be read or is malformed");
    }
    return stop;
}

}  // namespace doctor
