#pragma once

// Built-in checks of the parsers; touches no file. True when all pass.
bool run_selfcheck();
