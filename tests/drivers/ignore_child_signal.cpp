// Starts a program as a careless caller would: with SIGCHLD ignored, a
// disposition that survives exec. Usage: ignore_child_signal PROGRAM [ARG...]
// (PROGRAM by its absolute path). Exit status 127 when it cannot be started.
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || std::signal(SIGCHLD, SIG_IGN) == SIG_ERR) return 127;
    execv(argv[1], argv + 1);
    return 127;
}
