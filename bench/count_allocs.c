/* Counts the heap allocations of a program it is preloaded into (LD_PRELOAD), all threads
 * together: malloc, calloc, realloc, the aligned forms and C++ operator new.  At exit the count
 * goes to the file named by COUNT_ALLOCS_OUT (appended as one line), else to standard error.
 * Built only for the benchmarks: the test suite's sanitizers own malloc there. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static atomic_ulong allocations;

static void counted(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void *malloc(size_t n) {
    counted();
    return __libc_malloc(n);
}

void *calloc(size_t count, size_t n) {
    counted();
    return __libc_calloc(count, n);
}

/* A realloc that frees (size 0) allocates nothing; every other one may move the block. */
void *realloc(void *p, size_t n) {
    if (p == NULL || n != 0) counted();
    return __libc_realloc(p, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
    counted();
    return __libc_memalign(alignment, n);
}

void *memalign(size_t alignment, size_t n) {
    counted();
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted();
    void *p = __libc_memalign(alignment, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

/* operator new and new[], plain, nothrow and aligned (the mangled names of the C++ ABI); the
 * matching deletes stay the library's, which free what __libc_malloc handed out. */
static void *new_bytes(size_t n) {
    counted();
    return __libc_malloc(n != 0 ? n : 1);
}
static void *new_aligned(size_t n, size_t alignment) {
    counted();
    return __libc_memalign(alignment, n != 0 ? n : 1);
}
void *_Znwm(size_t n) { return new_bytes(n); }
void *_Znam(size_t n) { return new_bytes(n); }
void *_ZnwmRKSt9nothrow_t(size_t n, const void *tag) { (void)tag; return new_bytes(n); }
void *_ZnamRKSt9nothrow_t(size_t n, const void *tag) { (void)tag; return new_bytes(n); }
void *_ZnwmSt11align_val_t(size_t n, size_t a) { return new_aligned(n, a); }
void *_ZnamSt11align_val_t(size_t n, size_t a) { return new_aligned(n, a); }
void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void *tag) { (void)tag; return new_aligned(n, a); }
void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void *tag) { (void)tag; return new_aligned(n, a); }

__attribute__((destructor)) static void report_allocations(void) {
    char line[32];
    const int len = snprintf(line, sizeof line, "%lu\n", atomic_load(&allocations));
    const char *path = getenv("COUNT_ALLOCS_OUT");
    int fd = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : 2;
    if (fd < 0 || len <= 0) return;
    ssize_t ignored = write(fd, line, (size_t)len);
    (void)ignored;
    if (fd != 2) close(fd);
}
