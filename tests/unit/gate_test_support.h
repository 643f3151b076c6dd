// Fixtures shared by the unit tests: a private temporary directory, small
// file helpers, and a GateProfile whose directories point into it. Tests run
// as root, so owners and modes can be set freely.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gate/profile.h"
#include "gate/unique_fd.h"

// Defined by the gate a test links (c1-gate-core); declared here so that the
// helpers serve the tests of either gate without its profile.h.
namespace c1gate {
extern const GateProfile C1_GATE_PROFILE;
}

namespace gate_test {

constexpr uid_t FOREIGN_UID = 65534;  // nobody
constexpr const char* TEST_TOKEN = "5796948976cedbae5876643675ffbcba";
constexpr const char* TEST_BOOT_ID = "0f3c9a4e-1b2d-4c5e-8f70-a1b2c3d4e5f6";

// A directory made with mkdtemp under /tmp (mode 0700), removed with all its
// contents when the object goes away.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/gate-test.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        return 0;
    }
    std::string path_;
};

// Creates or truncates path (never through a symbolic link) with exactly
// text, the given permission bits and owner. True on success.
inline bool put_file(const std::string& path, const std::string& text, mode_t mode = 0600,
                     uid_t uid = 0) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    return ::fchown(fd.get(), uid, 0) == 0 && ::fchmod(fd.get(), mode) == 0;
}

// A directory with exactly this mode and owner.
inline void make_dir(const std::string& path, mode_t mode, uid_t uid = 0) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    ASSERT_EQ(0, ::chown(path.c_str(), uid, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// The whole content of path, or "<absent>" when it cannot be opened.
inline std::string get_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return "<absent>";
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
}

// True when something (a link counts) is at path.
inline bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The seven-line config token file text with the given fields.
inline std::string config_text(const std::string& magic, const std::string& token = TEST_TOKEN,
                               const std::string& boot = TEST_BOOT_ID,
                               const std::string& dev = "1", const std::string& ino = "2",
                               const std::string& size = "3", const std::string& mtime_ns = "4") {
    return magic + "\ntoken " + token + "\nboot " + boot + "\ndev " + dev + "\nino " + ino +
           "\nsize " + size + "\nmtime_ns " + mtime_ns + "\n";
}

// The parameters of c1-gate itself.
inline GateProfile c1_like_profile() { return c1gate::C1_GATE_PROFILE; }

// The parameters of the key-filter gate, which differ from c1-gate's in every
// rule the library takes from the profile.
inline GateProfile keyfilter_like_profile() {
    GateProfile p = c1gate::C1_GATE_PROFILE;
    p.state_dir = "/var/lib/vorsel-root/c1-keyfilter";
    p.run_dir = "/tmp/vorsel-root-keyfilter";
    p.strict_mode = StrictMode::EXACT_0600;
    p.config_magics[0] = "VRSL-C1-KEYFILTER-1";
    p.config_magics[1] = "VRSL-QML-KEYFILTER-1";
    p.config_magic_count = 2;
    p.config_compare_variant = true;
    p.replaceable_stop_reason = "normal_shutdown";
    p.runner_parent_death = true;
    return p;
}

// Installs a copy of base whose StateDir (<tmp>/state, 0700), RunDir
// (<tmp>/run, 0700) and boot id file (<tmp>/boot_id, holding TEST_BOOT_ID)
// live in a fresh temporary directory. The profile is unset again on
// destruction, so that nothing reaches the real paths afterwards.
class TestGate {
public:
    explicit TestGate(const GateProfile& base = c1_like_profile())
        : state_dir(dir.file("state")), run_dir(dir.file("run")), boot_id_path(dir.file("boot_id")) {
        EXPECT_EQ(0, ::mkdir(state_dir.c_str(), 0700));
        EXPECT_EQ(0, ::mkdir(run_dir.c_str(), 0700));
        set_boot_id(TEST_BOOT_ID);
        profile = base;
        profile.state_dir = state_dir.c_str();
        profile.run_dir = run_dir.c_str();
        profile.boot_id_path = boot_id_path.c_str();
        gate_set_profile(&profile);
    }
    ~TestGate() { gate_set_profile(nullptr); }
    TestGate(const TestGate&) = delete;
    TestGate& operator=(const TestGate&) = delete;

    std::string state_file(const std::string& name) const { return state_dir + "/" + name; }

    // The running kernel's boot id as the library will read it.
    void set_boot_id(const std::string& id) { EXPECT_TRUE(put_file(boot_id_path, id + "\n", 0444)); }

    // Writes <StateDir>/config, root-owned with mode 0600 (accepted by both gates).
    bool put_config(const std::string& text, mode_t mode = 0600, uid_t uid = 0) {
        return put_file(state_file("config"), text, mode, uid);
    }

    TempDir dir;
    std::string state_dir;
    std::string run_dir;
    std::string boot_id_path;
    GateProfile profile{};
};

}  // namespace gate_test
