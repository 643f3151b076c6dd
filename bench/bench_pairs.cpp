// Times a command against its floor in alternating pairs: each pair starts
// both (the order swapped every pair, so that a drift of the machine's load
// falls on both alike), and the figure is the median of the per-pair ratios,
// beside the median time and minor page faults of each (the faults of the
// command's own process). Prints one JSON object.
//
// Usage: bench_pairs PAIRS 'COMMAND ARGS' 'FLOOR ARGS'   (words split on blanks)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::vector<std::string> words;
    std::vector<char*> argv;
};

Command split(const char* text) {
    Command c;
    std::string word;
    for (const char* p = text;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) c.words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    for (std::string& w : c.words) c.argv.push_back(w.data());
    c.argv.push_back(nullptr);
    return c;
}

double now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Wall time of one start and wait, output to /dev/null; -1 when it could not
// be started or was killed. faults_out: its minor page faults.
double run_once(const Command& c, long* faults_out = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = now_ns();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return -1;
    const double elapsed = now_ns() - start;
    if (faults_out != nullptr) *faults_out = usage.ru_minflt;
    return WIFEXITED(status) ? elapsed : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: bench_pairs PAIRS 'COMMAND ARGS' 'FLOOR ARGS'\n");
        return 2;
    }
    const int pairs = std::atoi(argv[1]);
    const Command ours = split(argv[2]);
    const Command floor = split(argv[3]);
    if (ours.words.empty() || floor.words.empty()) return 2;
    // One of each first, untimed: caches and page tables as in a steady state.
    if (run_once(ours) < 0 || run_once(floor) < 0) {
        std::fprintf(stderr, "bench_pairs: a command could not be run\n");
        return 1;
    }
    std::vector<double> t_ours, t_floor, ratios, f_ours, f_floor;
    for (int i = 0; i < pairs; i++) {
        double a, b;
        long fa = 0, fb = 0;
        if (i % 2 == 0) {
            a = run_once(ours, &fa);
            b = run_once(floor, &fb);
        } else {
            b = run_once(floor, &fb);
            a = run_once(ours, &fa);
        }
        f_ours.push_back(static_cast<double>(fa));
        f_floor.push_back(static_cast<double>(fb));
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "bench_pairs: a command could not be run\n");
            return 1;
        }
        t_ours.push_back(a);
        t_floor.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("{\"pairs\":%d,\"ours_ns\":%.0f,\"floor_ns\":%.0f,\"ratio\":%.4f,"
                "\"ours_faults\":%.0f,\"floor_faults\":%.0f}\n",
                pairs, median(t_ours), median(t_floor), median(ratios), median(f_ours), median(f_floor));
    return 0;
}
