// The Uid line of /proc/<pid>/status. Every input is used twice: as a raw
// text (no crash, no read past its length, and a found line is a line of the
// text), and as the makings of a status file the kernel could write, whose
// command name is chosen by the fuzzer (anything but a line feed, which the
// kernel escapes): the parser must find the ids the file was built with.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gate/process.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 64;  // the kernel keeps 16; longer names only test more

void check_raw(const uint8_t* data, size_t size) {
    // An exactly sized heap copy: ASan sees a read past the length.
    std::vector<char> text(data, data + size);
    uint32_t real = 0, effective = 0;
    if (!parse_status_uids(text.data(), text.size(), &real, &effective)) return;
    const std::string line = "Uid:\t" + std::to_string(real) + "\t" + std::to_string(effective) + "\t";
    const std::string whole(text.begin(), text.end());
    fuzz::require(whole.compare(0, line.size(), line) == 0 || whole.find("\n" + line) != std::string::npos,
                  "the ids found begin a Uid line of the text");
}

void check_built_status(FuzzedDataProvider& input) {
    std::string name = input.ConsumeRandomLengthString(NAME_MAX_BYTES);
    for (char& c : name)
        if (c == '\n') c = ' ';
    uint32_t uids[4];
    for (uint32_t& uid : uids) uid = input.ConsumeIntegral<uint32_t>();
    std::string text = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nNgid:\t0\n" +
                       "Pid:\t7\nPPid:\t1\nTracerPid:\t0\nUid:";
    for (uint32_t uid : uids) text += "\t" + std::to_string(uid);
    text += "\nGid:";
    for (int i = 0; i < 4; i++) text += "\t" + std::to_string(input.ConsumeIntegral<uint32_t>());
    text += "\nFDSize:\t64\nGroups:\t";
    const int groups = input.ConsumeIntegralInRange<int>(0, 32);
    for (int i = 0; i < groups; i++) text += std::to_string(input.ConsumeIntegral<uint32_t>()) + " ";
    text += "\n";
    // A head cut anywhere after the Uid line.
    const size_t uid_end = text.find('\n', text.find("\nUid:") + 1) + 1;
    const size_t cut = input.ConsumeIntegralInRange<size_t>(uid_end, text.size());
    uint32_t real = 0, effective = 0;
    fuzz::require(parse_status_uids(text.data(), cut, &real, &effective), "a kernel's status head parses");
    fuzz::require(real == uids[0] && effective == uids[1], "the ids the status was built with");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_raw(data, size);
    FuzzedDataProvider input(data, size);
    check_built_status(input);
    return 0;
}
