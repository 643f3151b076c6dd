/*
 * Takes the controller's letters from standard input and turns them into state changes. The calls
 * have an order: the flags are saved before input is made non-blocking, then each loop pass reads
 * and applies one chunk. A read with nothing waiting fails with EAGAIN, which apply_input treats
 * as no change.
 */
#include "pair_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "pair_screen.h"

const char* choose_bitmap(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "ru") == 0) return "pair-ru.bmp";
    return "pair-en.bmp";
}

namespace {

int saved_input_flags = 0;

void restore_input_flags() { (void)fcntl(STDIN_FILENO, F_SETFL, saved_input_flags); }

}  // namespace

bool keep_input_flags() {
    saved_input_flags = fcntl(STDIN_FILENO, F_GETFL);
    return saved_input_flags >= 0 && std::atexit(restore_input_flags) == 0;
}

bool make_input_nonblocking() { return fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) == 0; }

ssize_t read_input(unsigned char (&buffer)[INPUT_CHUNK], int* ret_error) {
    ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    *ret_error = count < 0 ? errno : 0;
    return count;
}

InputVerdict apply_input(PairState* state, const unsigned char* bytes, ssize_t count, int error) {
    if (count < 0) return error == EINTR || error == EAGAIN ? InputVerdict::go_on : InputVerdict::quit;
    for (ssize_t i = 0; i < count; ++i) {
        unsigned char byte = bytes[i];
        if (byte == 'x') return InputVerdict::quit;
        // strchr also finds the terminating zero, so a zero byte must be ruled out first. With
        // several state letters in one chunk the last one stands.
        if (byte != '\0' && std::strchr(PAIR_STATES, byte) != nullptr) {
            state->pair_state = static_cast<char>(byte);
            state->needs_redraw = true;
        }
    }
    return InputVerdict::go_on;
}
