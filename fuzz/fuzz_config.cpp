// The config token file on any bytes, under a one-magic profile (c1-gate's)
// and a two-magic one. The format has one spelling for each record, so an
// accepted text must be exactly the canonical text of what was read.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "gate/config.h"
#include "gate/profile.h"
#include "profile.h"

using namespace c1gate;

namespace {

GateProfile two_magic_profile() {
    GateProfile p = C1_GATE_PROFILE;
    p.config_magics[0] = "VRSL-C1-KEYFILTER-1";
    p.config_magics[1] = "VRSL-QML-KEYFILTER-1";
    p.config_magic_count = 2;
    p.config_compare_variant = true;
    return p;
}

const GateProfile TWO_MAGICS = two_magic_profile();

void check_under(const GateProfile& profile, const char* text, size_t size) {
    gate_set_profile(&profile);
    GateConfig config;
    std::memset(&config, 0, sizeof config);
    if (!config_parse(text, size, config)) return;

    fuzz::require(config.variant >= 0 && config.variant < profile.config_magic_count, "variant");
    fuzz::require(token_is_valid(config.token), "a valid token");
    char canonical[1024];
    int n = std::snprintf(canonical, sizeof canonical,
                          "%s\ntoken %s\nboot %s\ndev %llu\nino %llu\nsize %llu\nmtime_ns %llu\n",
                          profile.config_magics[config.variant], config.token, config.boot_id,
                          static_cast<unsigned long long>(config.identity.dev),
                          static_cast<unsigned long long>(config.identity.ino),
                          static_cast<unsigned long long>(config.identity.size),
                          static_cast<unsigned long long>(config.identity.mtime_ns));
    fuzz::require(n > 0 && static_cast<size_t>(n) == size && std::memcmp(canonical, text, size) == 0,
                  "an accepted text is the canonical text of its record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No terminator: the parser must stay inside the given length.
    const char* text = reinterpret_cast<const char*>(data);
    check_under(C1_GATE_PROFILE, text, size);
    check_under(TWO_MAGICS, text, size);
    return 0;
}
