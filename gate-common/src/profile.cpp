/*
 * Keeps a borrowed profile pointer, which gate_set_profile must set before gate_profile
 * dereferences it.
 */
#include "gate/profile.h"

namespace {
const GateProfile* current_profile = nullptr;
}

void gate_set_profile(const GateProfile* profile) { current_profile = profile; }

const GateProfile& gate_profile() { return *current_profile; }
