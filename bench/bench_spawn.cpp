// Times whole invocations. Each argument "label=/path arg ..." (split on
// spaces) becomes the benchmark spawn/<label>, which starts the command with
// its output sent to /dev/null and waits for it to end. Give it a static
// no-op as one of the commands: that is the floor the others are set against.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string label;
    std::vector<std::string> words;
};

bool parse_command(const char* text, Command& out) {
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr || equals == text) return false;
    out.label.assign(text, equals);
    std::string word;
    for (const char* p = equals + 1;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) out.words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return !out.words.empty() && out.words[0][0] == '/';
}

// One start and wait; the exit status is the command's own business.
bool run_once(const Command& command, char* const* argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, command.words[0].c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status);
}

void spawn_command(benchmark::State& state, const Command& command) {
    std::vector<char*> argv;
    for (const std::string& w : command.words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (auto _ : state) {
        if (!run_once(command, argv.data())) {
            state.SkipWithError("the command could not be started or was killed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    static std::vector<Command> commands;
    for (int i = 1; i < argc; i++) {
        Command c;
        if (!parse_command(argv[i], c)) {
            std::fprintf(stderr, "bench_spawn: not label=/path args: %s\n", argv[i]);
            return 2;
        }
        commands.push_back(c);
    }
    for (const Command& c : commands)
        benchmark::RegisterBenchmark(("spawn/" + c.label).c_str(), spawn_command, c)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
