#pragma once

namespace c1gate {

// Built-in checks of the parsers; touches no file. True when all pass.
bool run_selfcheck();

}  // namespace c1gate
