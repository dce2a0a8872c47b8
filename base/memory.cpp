// Global allocation of large blocks: blocks of 4 MiB and more are laid out on 2-MiB boundaries and
// offered to the kernel for transparent huge pages. On virtual machines every first touch of a
// 4-KiB page traps into the hypervisor; a 100-MB sample buffer then took a third of a second just
// to be written once, against a hundredth with huge pages.
#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kLarge = std::size_t{4} << 20;

#if !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kHuge = std::size_t{2} << 20;

void* allocate(std::size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        void* p = nullptr;
        if (n >= kLarge) {
            const std::size_t len = (n + kHuge - 1) & ~(kHuge - 1);
            p = std::aligned_alloc(kHuge, len);
            // Advice only: without huge pages the block works the same, just slower to touch.
            if (p) madvise(p, len, MADV_HUGEPAGE);
        } else {
            p = std::malloc(n);
        }
        if (p) return p;
        const std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}
#endif

// Blocks below that size come from the heaps and, once freed, stay there for the next ones (up to
// 64 MiB of free space at the top of a heap) instead of going back to the system and being faulted
// in afresh: a cross-correlation that allocates a few hundred kilobytes per block otherwise spent
// most of its time in page faults.
const bool kHeapsKept = [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLarge));
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
}();

}  // namespace

// Every block, large or not, comes from malloc or aligned_alloc, so the library's operator delete
// (free) releases them all. An AddressSanitizer build keeps the sanitizer's own operator new: it
// pairs every new with its delete, and a block from here freed by its delete would be reported as
// a mismatch (the standard library's own start-up allocations are freed that way).
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
#endif

namespace base {

void return_free_memory() { malloc_trim(0); }

}  // namespace base
