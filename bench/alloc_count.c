/* Counts the heap allocations of the process it is preloaded into.
 *
 *   cc -O2 -shared -fPIC -o alloc_count.so bench/alloc_count.c
 *   ALLOC_COUNT_FILE=/tmp/counts LD_PRELOAD=./alloc_count.so PROGRAM ...
 *
 * The counters live in a shared mapping of ALLOC_COUNT_FILE, so a script can
 * read them while the process runs (od -An -t u8 -N 24 FILE): allocations
 * (malloc, calloc, realloc, the aligned forms; operator new lands in
 * malloc), frees of non-null pointers, and bytes asked for. Reading them
 * before and after a load run and dividing by the requests served gives the
 * allocations per request. The wrappers call glibc's own entry points, so no
 * lookup runs before the first allocation; the cost is one relaxed atomic
 * add per call.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void __libc_free(void *ptr);
extern void *__libc_memalign(size_t alignment, size_t size);

enum { kAllocs, kFrees, kBytes, kSlots };

/* Until the constructor has mapped the file (and when it could not), the
 * counts go to this array and are lost. */
static uint64_t scratch[kSlots];
static uint64_t *counts = scratch;

__attribute__((constructor)) static void mapCounts(void) {
  const char *path = getenv("ALLOC_COUNT_FILE");
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) == 0) {
    void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counts = p;
  }
  close(fd);
}

static inline void countAlloc(size_t size) {
  __atomic_fetch_add(&counts[kAllocs], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&counts[kBytes], size, __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
  countAlloc(size);
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  countAlloc(count * size);
  return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) {
  countAlloc(size);
  if (ptr != NULL && size == 0) __atomic_fetch_add(&counts[kFrees], 1, __ATOMIC_RELAXED);
  return __libc_realloc(ptr, size);
}

void free(void *ptr) {
  if (ptr != NULL) __atomic_fetch_add(&counts[kFrees], 1, __ATOMIC_RELAXED);
  __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size) {
  countAlloc(size);
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  countAlloc(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  countAlloc(size);
  void *p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) {
  countAlloc(size);
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}
