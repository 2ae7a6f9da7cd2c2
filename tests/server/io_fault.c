/* Preloaded into the update server by the process tests (LD_PRELOAD) to make the disk fail under the
 * database the way a failing disk does: while the file MIVORA_IO_FAULT_TRIGGER exists, the chosen calls
 * on files whose path starts with MIVORA_IO_FAULT_PATH fail with EIO. Everything else, SQLite included,
 * runs unchanged.
 *
 *   MIVORA_IO_FAULT_PATH     the database file; its -wal and -journal files share the prefix
 *   MIVORA_IO_FAULT_TRIGGER  a file the test creates to start the failures (and removes to end them)
 *   MIVORA_IO_FAULT_CALLS    "write" (write, pwrite, pwrite64, writev, pwritev), "sync" (fsync,
 *                            fdatasync) or "write,sync"
 *
 * Built without the sanitizers: it is loaded only into the optimized server. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

static const char* fault_path;
static const char* fault_trigger;
static int fail_writes;
static int fail_syncs;

__attribute__((constructor)) static void IoFaultInit(void) {
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    real_pwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    fault_path = getenv("MIVORA_IO_FAULT_PATH");
    fault_trigger = getenv("MIVORA_IO_FAULT_TRIGGER");
    const char* calls = getenv("MIVORA_IO_FAULT_CALLS");
    fail_writes = calls != NULL && strstr(calls, "write") != NULL;
    fail_syncs = calls != NULL && strstr(calls, "sync") != NULL;
}

/* True when the call on `fd` is to fail: the trigger exists and `fd` is one of the database's files. */
static int ShouldFail(int fd, int chosen) {
    if (!chosen || fault_path == NULL || fault_trigger == NULL || fault_path[0] == '\0') return 0;
    if (access(fault_trigger, F_OK) != 0) return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = '\0';
    return strncmp(target, fault_path, strlen(fault_path)) == 0;
}

#define FAIL_IF(fd, chosen)           \
    do {                              \
        if (ShouldFail(fd, chosen)) { \
            errno = EIO;              \
            return -1;                \
        }                             \
    } while (0)

ssize_t write(int fd, const void* buffer, size_t count) {
    FAIL_IF(fd, fail_writes);
    return real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    FAIL_IF(fd, fail_writes);
    return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    FAIL_IF(fd, fail_writes);
    return real_pwrite64(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    FAIL_IF(fd, fail_writes);
    return real_writev(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    FAIL_IF(fd, fail_writes);
    return real_pwritev(fd, parts, count, offset);
}

int fsync(int fd) {
    FAIL_IF(fd, fail_syncs);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    FAIL_IF(fd, fail_syncs);
    return real_fdatasync(fd);
}
