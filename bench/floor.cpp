// The floors the gate's invocations are set against: for each, the least a
// program must do to give the same answer, and nothing more. Static, like the
// gate, and started the same way.
//
//   floor noop                 starts and exits
//   floor home LUNA            runs LUNA -n 1 <launch URI> <payload> as the gate does
//                              (pipe for its output, read to the end, wait)
//   floor stock LUNA           the same in a detached child, not waited for
//   floor status               reads the own mountinfo, reads the own namespace's
//                              link, reads every /proc/PID/ns/mnt link and the
//                              mountinfo of each namespace not seen yet, once,
//                              without parsing
//   floor guardian IN OUT      polls IN in 50 ms slices and reads what comes, until
//                              end of file; prints one line to OUT first
//   floor kf-guardian TOKEN IN CTL OUT SECONDS
//                              the same for the key-filter guardian's two input pipes
//                              in 20 ms slices, after "ARMED TOKEN" and the end of OUT
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const LUNA_ENV[] = {"PATH=/usr/bin:/bin", "LANG=C", nullptr};

// Reads fd to its end; the bytes are dropped.
void drain(int fd) {
    char chunk[4096];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
}

int read_whole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    drain(fd);
    close(fd);
    return 0;
}

int launch(const char* luna) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        const char* const argv[] = {luna, "-n", "1", "luna://com.webos.applicationManager/launch",
                                    "{\"id\":\"com.vorsel.root.preview\"}", nullptr};
        execve(luna, const_cast<char* const*>(argv), const_cast<char* const*>(LUNA_ENV));
        _exit(127);
    }
    close(out[1]);
    drain(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int launch_detached(const char* luna) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        _exit(launch(luna));
    }
    return 0;
}

// The namespace a ns/mnt link names ("mnt:[N]"), 0 when unreadable: reading
// the link is the cheapest way to tell namespaces apart.
uint64_t namespace_of(const char* link) {
    char text[64];
    const ssize_t n = readlink(link, text, sizeof text - 1);
    if (n <= 5) return 0;
    text[n] = '\0';
    return std::strtoull(text + 5, nullptr, 10);
}

int status_scan() {
    if (read_whole("/proc/self/mountinfo") != 0) return 1;
    const uint64_t own = namespace_of("/proc/self/ns/mnt");
    if (own == 0) return 1;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 1;
    static uint64_t seen[1024];
    int seen_count = 0;
    char path[64];
    for (const dirent* entry; (entry = readdir(proc)) != nullptr;) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/ns/mnt", entry->d_name);
        const uint64_t ns = namespace_of(path);
        if (ns == 0 || ns == own) continue;
        bool known = false;
        for (int i = 0; i < seen_count && !known; i++) known = seen[i] == ns;
        if (known || seen_count == 1024) continue;
        seen[seen_count++] = ns;
        std::snprintf(path, sizeof path, "/proc/%s/mountinfo", entry->d_name);
        read_whole(path);
    }
    closedir(proc);
    return 0;
}

// Polls the inputs in slices of slice_ms and reads what comes, until one
// ends.
int poll_loop(const int* inputs, int count, int slice_ms) {
    struct pollfd waits[2];
    for (int i = 0; i < count; i++) waits[i] = {inputs[i], POLLIN, 0};
    for (;;) {
        if (poll(waits, static_cast<nfds_t>(count), slice_ms) <= 0) continue;
        for (int i = 0; i < count; i++) {
            if (waits[i].revents == 0) continue;
            char chunk[512];
            const ssize_t n = read(inputs[i], chunk, sizeof chunk);
            if (n <= 0) return n == 0 ? 0 : 1;
        }
    }
}

int guardian(int in, int out) {
    static const char line[] = "ARMED floor\n";
    if (write(out, line, sizeof line - 1) < 0) return 1;
    return poll_loop(&in, 1, 50);
}

int keyfilter_guardian(const char* token, int in, int ctl, int out) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "ARMED %s\n", token);
    if (n <= 0 || write(out, line, static_cast<size_t>(n)) != n) return 1;
    close(out);
    const int inputs[] = {in, ctl};
    return poll_loop(inputs, 2, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "noop") == 0) return 0;
    if (argc == 3 && std::strcmp(argv[1], "home") == 0) return launch(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "stock") == 0) return launch_detached(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "status") == 0) return status_scan();
    if (argc == 4 && std::strcmp(argv[1], "guardian") == 0) return guardian(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 7 && std::strcmp(argv[1], "kf-guardian") == 0)
        return keyfilter_guardian(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    return 2;
}
