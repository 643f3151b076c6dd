/*
 * Lists the names in an open directory by asking the kernel for a buffer of records and handing
 * out one name per call. After dir_reader_start, dir_reader_next is called until it returns
 * nullptr; failed then tells an error from the end. A returned name points into the reader's
 * buffer, so a later call that refills it may overwrite the name.
 */
#include "gate/dir_reader.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct linux_dirent64, which the C library does not declare.
struct KernelDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// This is 19 bytes, 8 + 8 + 2 + 1, where sizeof would also count name and the padding after it.
constexpr size_t NAME_OFFSET = offsetof(KernelDirent, name);

}  // namespace

void dir_reader_start(DirReader* reader, int fd) {
    reader->fd = fd;
    reader->used = 0;
    reader->offset = 0;
    reader->failed = false;
}

const char* dir_reader_next(DirReader* reader) {
    if (reader->failed) return nullptr;
    if (reader->offset >= reader->used) {
        long n;
        do {
            n = ::syscall(SYS_getdents64, reader->fd, reader->buffer, sizeof reader->buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            reader->failed = n < 0;
            return nullptr;
        }
        reader->used = static_cast<size_t>(n);
        reader->offset = 0;
    }
    char* record = reader->buffer + reader->offset;
    unsigned short length;
    std::memcpy(&length, record + offsetof(KernelDirent, reclen), sizeof length);
    // A record the kernel would never write ends the listing as a failure.
    if (length <= NAME_OFFSET || length > reader->used - reader->offset ||
        std::memchr(record + NAME_OFFSET, '\0', length - NAME_OFFSET) == nullptr) {
        reader->failed = true;
        return nullptr;
    }
    reader->offset += length;
    return record + NAME_OFFSET;
}
