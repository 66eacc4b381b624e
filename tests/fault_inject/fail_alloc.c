/* A test tool, loaded with LD_PRELOAD into a Python run with PYTHONMALLOC=malloc: makes exactly one chosen
 * call of malloc, calloc or realloc fail, as a process that has run out of memory would see it.
 *
 * It does nothing until the test arms it (through ctypes), so the interpreter's start-up and the test's own
 * set-up are never counted: fail_alloc_arm(n) lets n calls through from then on and fails the next one, then
 * passes every call again (fail_alloc_arm_at_least(n, size) counts only calls of at least `size` bytes).
 * fail_alloc_disarm() stops counting and says whether the failure happened, so a
 * test tries n = 0, 1, 2, ... until a run of the code under test makes fewer calls than n + 1: every
 * allocation that code makes has then failed once. One process can arm it again and again.
 *
 * The real allocator is reached through glibc's own entry points, which needs no dlsym (itself an
 * allocating call) and so works from the first allocation of the process. Only the thread that armed it
 * is counted, so an allocation of another thread cannot make a sweep depend on timing. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);

/* Initial-exec: a preloaded library's thread-locals sit in the static block, so reading them never allocates. */
#define PER_THREAD static __thread __attribute__((tls_model("initial-exec")))
PER_THREAD int armed;      /* counting this thread's calls */
PER_THREAD long remaining; /* calls still let through before the one that fails */
PER_THREAD int failed;     /* the chosen call has failed since the last arming */
PER_THREAD size_t least;   /* only calls asking for at least this many bytes are counted (0: every call) */

/* True when this call is the one to fail (and disarms). */
static int fail_now(void) {
    if (!armed) return 0;
    if (remaining > 0) {
        --remaining;
        return 0;
    }
    armed = 0;
    failed = 1;
    errno = ENOMEM;
    return 1;
}

/* fail_now for a call asking for `size` bytes: smaller calls pass uncounted while a size is set. */
static int fail_sized(size_t size) {
    if (armed && size < least) return 0;
    return fail_now();
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    return fail_sized(size) ? NULL : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    return fail_sized(count * size) ? NULL : __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    return fail_sized(size) ? NULL : __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void fail_alloc_arm(long n) {
    remaining = n < 0 ? 0 : n;
    failed = 0;
    least = 0;
    armed = 1;
}

/* As fail_alloc_arm, counting only the calls that ask for at least `size` bytes: the growth of a large
 * container is reached in a few tries instead of one per small allocation before it. */
__attribute__((visibility("default"))) void fail_alloc_arm_at_least(long n, size_t size) {
    fail_alloc_arm(n);
    least = size;
}

__attribute__((visibility("default"))) int fail_alloc_disarm(void) {
    armed = 0;
    return failed;
}
