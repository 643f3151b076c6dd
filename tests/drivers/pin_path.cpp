// Plays an unprivileged user who pins paths: opens each argument with
// O_PATH (which needs no permission on the path itself), writes "pinned" to
// descriptor 4, and keeps the descriptors until descriptor 3 reaches its end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (::open(argv[i], O_PATH) < 0) {
            std::perror(argv[i]);
            return 1;
        }
    }
    if (::write(4, "pinned\n", 7) != 7) return 1;
    char byte;
    while (::read(3, &byte, 1) > 0) {
    }
    return 0;
}
