// A c1-keyfilter gate in a temporary directory: its profile with the StateDir,
// RunDir and boot id file redirected, both target executables as small
// root-owned programs there, and a loaded config of the C1 or QML form that
// names the target's identity.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "gate/config.h"
#include "gate_test_support.h"
#include "profile.h"

using namespace keyfilter;

namespace keyfilter_test {

using gate_test::put_file;

constexpr const char* MAGICS[] = {"VRSL-C1-KEYFILTER-1", "VRSL-QML-KEYFILTER-1"};

struct KeyfilterGate {
    explicit KeyfilterGate(int variant = 0) : gate(C1_KEYFILTER_PROFILE) {
        paths.targets[0] = home.c_str();
        paths.targets[1] = compositor.c_str();
        kf_set_paths(&paths);
        EXPECT_TRUE(put_file(home, std::string(64, 'h'), 0755));
        EXPECT_TRUE(put_file(compositor, std::string(64, 'c'), 0755));
        arm(variant);
    }
    ~KeyfilterGate() { kf_set_paths(&C1_KEYFILTER_PATHS); }
    KeyfilterGate(const KeyfilterGate&) = delete;
    KeyfilterGate& operator=(const KeyfilterGate&) = delete;

    // Writes and loads a config of the form variant naming the target as it
    // is now, with the given token.
    void arm(int variant, const std::string& token = gate_test::TEST_TOKEN) {
        struct stat st {};
        EXPECT_EQ(0, ::stat(paths.targets[variant], &st));
        const unsigned long long mtime =
            static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
            static_cast<unsigned long long>(st.st_mtim.tv_nsec);
        EXPECT_TRUE(gate.put_config(gate_test::config_text(
            MAGICS[variant], token, gate_test::TEST_BOOT_ID, std::to_string(st.st_dev),
            std::to_string(st.st_ino), std::to_string(st.st_size), std::to_string(mtime))));
        EXPECT_TRUE(config_load());
        EXPECT_TRUE(same_boot);
    }

    std::string run_file(const std::string& name) const { return gate.run_dir + "/" + name; }

    gate_test::TestGate gate;
    std::string home = gate.dir.file("home");
    std::string compositor = gate.dir.file("compositor");
    KeyfilterPaths paths = C1_KEYFILTER_PATHS;
};

}  // namespace keyfilter_test
