// Every fixed path and parameter of c1-keyfilter, in one place.
#pragma once

#include "gate/profile.h"

namespace keyfilter {

constexpr int KEYFILTER_VARIANT_COUNT = 2;  // 0 the C1 form, 1 the QML form

struct KeyfilterPaths {
    const char* targets[KEYFILTER_VARIANT_COUNT];  // the target executable, by variant
    const char* systemctl;                         // the systemd shutdown probe
    const char* initctl;                           // the upstart shutdown probe
};

extern const GateProfile C1_KEYFILTER_PROFILE;
extern const KeyfilterPaths C1_KEYFILTER_PATHS;

// The paths in use: C1_KEYFILTER_PATHS in the program, a temporary tree in tests.
const KeyfilterPaths& kf_paths();
void kf_set_paths(const KeyfilterPaths* paths);

}  // namespace keyfilter
