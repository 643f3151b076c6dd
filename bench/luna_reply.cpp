// luna-send for the benchmarks: answers every call with the application
// manager's acceptance, as a static program, so that the Home press is timed
// against a command that costs no more than a program start.
#include <unistd.h>

int main() {
    static const char reply[] = "{\"returnValue\":true}\n";
    return write(1, reply, sizeof reply - 1) == static_cast<ssize_t>(sizeof reply - 1) ? 0 : 1;
}
