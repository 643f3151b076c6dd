// The controller's side: command line, and state letters on standard input.
#pragma once

#include <sys/types.h>

#include "pair_state.h"

// Bytes taken from standard input per pass of the loop.
constexpr int INPUT_CHUNK = 16;

// "pair-ru.bmp" only for exactly one argument "ru", else "pair-en.bmp".
const char* choose_bitmap(int argc, char** argv);

// Remembers the file status flags of standard input and puts them back when
// the process exits, by whatever road (a return from main, or Xlib's exit
// when the display is lost): the controller shares the open file
// description, and a non-blocking one would break its own reads.
bool keep_input_flags();

// Makes standard input non-blocking (its status flags become exactly O_NONBLOCK).
bool make_input_nonblocking();

enum class InputVerdict { go_on, quit };

// Reads up to INPUT_CHUNK bytes into buffer; returns read()'s result and
// stores errno in *ret_error when it is negative.
ssize_t read_input(unsigned char (&buffer)[INPUT_CHUNK], int* ret_error);

// Applies one read's result: a state letter switches the state, "x" quits at
// once without looking at the rest, other bytes are ignored. Errors other than
// EINTR and EAGAIN quit; end of input is the caller's to see.
InputVerdict apply_input(PairState* state, const unsigned char* bytes, ssize_t count, int error);
