// The stat line of /proc/<pid>/stat. Every input is used twice: as a raw text
// (no crash, no read past the terminator), and as the makings of a stat line
// the kernel could write, whose command name is chosen by the fuzzer (spaces,
// parentheses, anything but NUL): the parser must find the start time the
// line was built with, or 0 for a dead or zombie process.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "gate/process.h"

namespace {

constexpr size_t COMMAND_MAX = 64;  // the kernel keeps 16; longer names only test more
constexpr const char STATES[] = "RSDTtWPIXxZ";

uint64_t expected_start(char state, uint64_t start) {
    return state == 'X' || state == 'x' || state == 'Z' ? 0 : start;
}

void check_built_line(FuzzedDataProvider& input) {
    std::string command = input.ConsumeRandomLengthString(COMMAND_MAX);
    if (command.find('\0') != std::string::npos) return;
    const char state = STATES[input.ConsumeIntegralInRange<size_t>(0, sizeof STATES - 2)];
    const uint64_t start = input.ConsumeIntegral<uint64_t>();

    std::string line = std::to_string(input.ConsumeIntegralInRange<int>(1, 4194304));
    line += " (" + command + ") ";
    line += state;
    // Fields 4 to 21 are numbers, some of them signed (priority, nice).
    for (int field = 4; field <= 21; field++)
        line += " " + std::to_string(input.ConsumeIntegral<int32_t>());
    line += " " + std::to_string(start);
    const int more = input.ConsumeIntegralInRange<int>(0, 30);
    for (int field = 0; field < more; field++)
        line += " " + std::to_string(input.ConsumeIntegral<int64_t>());
    if (input.ConsumeBool()) line += "\n";

    fuzz::require(parse_start_time(line.c_str()) == expected_start(state, start),
                  "the start time of a well-formed line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    (void)parse_start_time(text.get());
    FuzzedDataProvider input(data, size);
    check_built_line(input);
    return 0;
}
