// Starts a program as a careless caller would: with the stop signals
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT) blocked, a signal mask that survives
// exec. Usage: block_stop_signals PROGRAM [ARG...] (PROGRAM by its absolute
// path). Exit status 127 when it cannot be started.
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGQUIT);
    if (argc < 2 || sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return 127;
    execv(argv[1], argv + 1);
    return 127;
}
