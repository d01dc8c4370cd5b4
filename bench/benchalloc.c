// SPDX-License-Identifier: MIT
/* Preloaded in front of libc: counts heap allocations and their requested bytes while a
 * benchmark program has switched counting on (benchalloc_enable), in every thread, and
 * apart those made while it also marked a scope (benchalloc_scope), such as the plugin's
 * own code. The memory itself comes from glibc's allocator. operator new reaches malloc
 * through the dynamic linker, so C++ allocations are counted too. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static volatile int counting, scoped;
/* All counted, then those within the scope. */
static uint64_t allocations, bytes, frees, scopedAllocations, scopedBytes, scopedFrees;

#define EXPORT __attribute__((visibility("default")))

static void count(size_t size)
{
    if (counting) {
        __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&bytes, size, __ATOMIC_RELAXED);
        if (scoped) {
            __atomic_add_fetch(&scopedAllocations, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&scopedBytes, size, __ATOMIC_RELAXED);
        }
    }
}

static void countFree(void)
{
    if (counting) {
        __atomic_add_fetch(&frees, 1, __ATOMIC_RELAXED);
        if (scoped)
            __atomic_add_fetch(&scopedFrees, 1, __ATOMIC_RELAXED);
    }
}

/* Switched on, every count starts again from zero. */
EXPORT void benchalloc_enable(int on)
{
    if (on) {
        uint64_t *all[] = { &allocations, &bytes, &frees, &scopedAllocations, &scopedBytes, &scopedFrees };
        for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i)
            __atomic_store_n(all[i], 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&counting, on, __ATOMIC_SEQ_CST);
}

/* Marks the scope, or ends it; returns whether it was marked before. */
EXPORT int benchalloc_scope(int on)
{
    return __atomic_exchange_n(&scoped, on, __ATOMIC_SEQ_CST);
}

/* allocations, bytes, frees, then the same within the scope */
EXPORT void benchalloc_read(uint64_t out[6])
{
    out[0] = __atomic_load_n(&allocations, __ATOMIC_RELAXED);
    out[1] = __atomic_load_n(&bytes, __ATOMIC_RELAXED);
    out[2] = __atomic_load_n(&frees, __ATOMIC_RELAXED);
    out[3] = __atomic_load_n(&scopedAllocations, __ATOMIC_RELAXED);
    out[4] = __atomic_load_n(&scopedBytes, __ATOMIC_RELAXED);
    out[5] = __atomic_load_n(&scopedFrees, __ATOMIC_RELAXED);
}

EXPORT void *malloc(size_t size)
{
    count(size);
    return __libc_malloc(size);
}

EXPORT void *calloc(size_t n, size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

/* A resize counts as an allocation of the new size; realloc(p, 0) as a free. */
EXPORT void *realloc(void *p, size_t size)
{
    if (size == 0 && p) {
        countFree();
    } else {
        count(size);
    }
    return __libc_realloc(p, size);
}

EXPORT void free(void *p)
{
    if (p)
        countFree();
    __libc_free(p);
}

EXPORT void *memalign(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

EXPORT void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

EXPORT int posix_memalign(void **result, size_t alignment, size_t size)
{
    void *p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *result = p;
    return 0;
}
