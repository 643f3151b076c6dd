// c1-gate: the mount-routing Home gate. Every invocation prints exactly one
// JSON line on standard output and exits 0 exactly when it says
// "returnValue":true.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "envelope.h"
#include "profile.h"
#include "selfcheck.h"

namespace {

int reply_line(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    return std::strstr(line, "\"returnValue\":true") == line + 1 ? 0 : 1;
}

int selfcheck_form() {
    return reply_line(run_selfcheck()
                          ? "{\"returnValue\":true,\"backend\":\"d1-edidiv-ided\",\"selfcheck\":true}\n"
                          : "{\"returnValue\":false,\"backend\":\"d1-edidiv-ided\",\"selfcheck\":true}\n");
}

// Forms whose machinery is not in this build answer false.
int unavailable_form() {
    return reply_line("{\"returnValue\":false,\"backend\":\"d1-edidiv-ided\",\"reason\":\"unavailable\"}\n");
}

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    gate_set_profile(&C1_GATE_PROFILE);

    if (argc == 2 && is(argv[1], "--selfcheck")) return selfcheck_form();
    if (argc == 2 && is(argv[1], "--status")) return unavailable_form();
    if (argc == 2 && is(argv[1], "--restore")) return unavailable_form();
    if (argc == 6 && is(argv[1], "--guard")) {
        long in_fd = 0, out_fd = 0, seconds = 0;
        if (!parse_guard_number(argv[3], &in_fd) || !parse_guard_number(argv[4], &out_fd) ||
            !parse_guard_number(argv[5], &seconds))
            return unavailable_form();
        return unavailable_form();
    }
    if (argc == 2) {
        (void)classify_envelope(argv[1]);
        return unavailable_form();
    }
    return unavailable_form();
}
