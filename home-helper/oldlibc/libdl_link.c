/* Link-time image of the television's libdl.so.2: it only carries the
 * GLIBC_2.4 versions of the loader functions, so that home-helper records
 * "dlopen@GLIBC_2.4 from libdl.so.2" as C libraries before 2.34 provide it.
 * C libraries from 2.34 on resolve the same versions in libc.so.6. This file
 * is never installed and its bodies never run. */
void *dlopen(const char *file, int mode) { (void)file; (void)mode; return 0; }
void *dlsym(void *handle, const char *name) { (void)handle; (void)name; return 0; }
int dlclose(void *handle) { (void)handle; return -1; }
char *dlerror(void) { return 0; }
