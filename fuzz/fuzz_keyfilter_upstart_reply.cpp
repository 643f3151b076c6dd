// initctl's answer to "status JOB" on any text, against the two forms in
// words: "<job> stop/waiting\n" (0), or "<job> start/running, process "
// with a pid from 2 to 2147483647 written without a leading zero and a line
// feed (1); everything else is -1.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "shutdown.h"

using namespace keyfilter;

namespace {

int expected_state(const char* job, const char* text) {
    char form[64];
    std::snprintf(form, sizeof form, "%s stop/waiting\n", job);
    if (std::strcmp(text, form) == 0) return 0;
    std::snprintf(form, sizeof form, "%s start/running, process ", job);
    const size_t prefix = std::strlen(form);
    if (std::strncmp(text, form, prefix) != 0) return -1;
    const char* p = text + prefix;
    uint64_t pid = 0;
    size_t digits = 0;
    while (p[digits] >= '0' && p[digits] <= '9') {
        if (digits == 10) return -1;  // more than any pid in range has
        pid = pid * 10 + static_cast<uint64_t>(p[digits] - '0');
        digits++;
    }
    if (digits == 0 || (digits > 1 && p[0] == '0')) return -1;
    if (std::strcmp(p + digits, "\n") != 0) return -1;
    return pid >= 2 && pid <= 2147483647 ? 1 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    static const char* const jobs[] = {"shutdown", "reboot"};
    for (const char* job : jobs)
        fuzz::require(upstart_reply_state(job, text.get()) == expected_state(job, text.get()),
                      "the parser accepts exactly the two forms");
    return 0;
}
