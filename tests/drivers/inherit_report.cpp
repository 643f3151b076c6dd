// Stand-in for the program that lifecycle-gate becomes: reports what it
// inherited, one fact per line on standard output:
//   umask 0027
//   fd3 /path/of/the/file exclusive      (exclusive, shared or unlocked)
//   fd4 closed
//   env VRSL_LIFECYCLE_FD=3              (or: env VRSL_LIFECYCLE_FD unset)
//   argv0 /path/used/for/exec
//   arg <each further argument>
// "--hold PATH" as the first arguments keeps it (and its locks) alive until
// PATH exists; "--exit N" anywhere sets its exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The flock held through this very descriptor, from the "lock:" lines the
// kernel lists for an open file description in fdinfo.
const char* lock_state(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* info = std::fopen(path, "re");
    if (info == nullptr) return "unknown";
    const char* state = "unlocked";
    char line[512];
    while (std::fgets(line, sizeof line, info) != nullptr) {
        if (std::strncmp(line, "lock:", 5) != 0 || std::strstr(line, "FLOCK") == nullptr) continue;
        if (std::strstr(line, " WRITE ") != nullptr) state = "exclusive";
        else if (std::strstr(line, " READ ") != nullptr) state = "shared";
    }
    std::fclose(info);
    return state;
}

void report_fd(int fd) {
    if (fcntl(fd, F_GETFD) < 0) {
        std::printf("fd%d closed\n", fd);
        return;
    }
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) n = 0;
    target[n] = '\0';
    std::printf("fd%d %s %s\n", fd, target, lock_state(fd));
}

}  // namespace

int main(int argc, char** argv) {
    mode_t mask = umask(0);
    umask(mask);
    std::printf("umask %04o\n", static_cast<unsigned>(mask));
    for (int fd = 3; fd <= 5; ++fd) report_fd(fd);
    const char* value = std::getenv("VRSL_LIFECYCLE_FD");
    if (value != nullptr) std::printf("env VRSL_LIFECYCLE_FD=%s\n", value);
    else std::printf("env VRSL_LIFECYCLE_FD unset\n");
    std::printf("argv0 %s\n", argv[0]);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::printf("arg %s\n", argv[i]);
        if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) status = std::atoi(argv[i + 1]);
    }
    std::fflush(stdout);

    if (argc >= 3 && std::strcmp(argv[1], "--hold") == 0) {
        struct stat st;
        while (stat(argv[2], &st) != 0) usleep(20 * 1000);
    }
    return status;
}
