// Lists a directory without the heap: the kernel's entries are read into a
// fixed buffer of the reader, so that a listing cannot fail for want of
// memory where the C library's directory stream would allocate its own.
#pragma once

#include <cstddef>

// A plain record, so that a reader can be static without a guard; every
// member is set by dir_reader_start.
struct DirReader {
    int fd;  // borrowed: the caller owns and closes it
    size_t used;
    size_t offset;
    bool failed;
    alignas(8) char buffer[4096];
};

// Starts a listing of the open directory fd, from its current position.
void dir_reader_start(DirReader* reader, int fd);

// The next entry's name ("." and ".." included), or nullptr at the end of
// the directory or once a read failed (then reader->failed is set).
const char* dir_reader_next(DirReader* reader);
