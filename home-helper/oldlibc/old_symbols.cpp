// The start files of C libraries from 2.34 on call __libc_start_main@GLIBC_2.34
// and leave the program's constructors to it. Older C libraries (the
// televisions') only have __libc_start_main@GLIBC_2.4, which runs the
// constructors through the init function the start files pass. Linked with
// --wrap=__libc_start_main, the start files reach this function, which calls
// the old version (the same code in newer C libraries) with such an init
// function, so the program starts on both.
#include <cstdarg>
#include <cstddef>

extern "C" {

typedef int (*main_fn)(int, char **, char **);
typedef void (*init_fn)(int, char **, char **);

int libc_start_main_2_4(main_fn main, int argc, char **argv, init_fn init, void (*fini)(void),
                        void (*rtld_fini)(void), void *stack_end);
__asm__(".symver libc_start_main_2_4,__libc_start_main@GLIBC_2.4");

extern void _init(void);
extern init_fn __init_array_start[] __attribute__((visibility("hidden")));
extern init_fn __init_array_end[] __attribute__((visibility("hidden")));

// What the start files of older C libraries ran as the init function of a
// dynamically linked program (the dynamic loader runs its preinit array).
static void run_constructors(int argc, char **argv, char **envp) {
    _init();
    const std::size_t count = static_cast<std::size_t>(__init_array_end - __init_array_start);
    for (std::size_t i = 0; i < count; i++) __init_array_start[i](argc, argv, envp);
}

int __wrap___libc_start_main(main_fn main, int argc, char **argv, init_fn init, void (*fini)(void),
                             void (*rtld_fini)(void), void *stack_end);
int __wrap___libc_start_main(main_fn main, int argc, char **argv, init_fn init, void (*fini)(void),
                             void (*rtld_fini)(void), void *stack_end) {
    (void)init;
    (void)fini;
    return libc_start_main_2_4(main, argc, argv, run_constructors, nullptr, rtld_fini, stack_end);
}

// fcntl@GLIBC_2.28 is the default since the 64-bit offsets came in; the
// program only reads and sets the status flags of standard input, which the
// GLIBC_2.4 version does alike.
int fcntl_2_4(int fd, int cmd, ...);
__asm__(".symver fcntl_2_4,fcntl@GLIBC_2.4");

int __wrap_fcntl(int fd, int cmd, ...);
int __wrap_fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_2_4(fd, cmd, arg);
}

// fstat@GLIBC_2.33 is new as well; before it, the C library's headers made
// fstat a call of __fxstat with the version of the 32-bit struct stat
// layout, which is 3 on ARM.
struct stat;
int fxstat_2_4(int version, int fd, struct stat* buf);
__asm__(".symver fxstat_2_4,__fxstat@GLIBC_2.4");
constexpr int STAT_VERSION_ARM = 3;

int __wrap_fstat(int fd, struct stat* buf);
int __wrap_fstat(int fd, struct stat* buf) { return fxstat_2_4(STAT_VERSION_ARM, fd, buf); }

}  // extern "C"
