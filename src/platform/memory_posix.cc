/*
 * Offers the whole pages inside a buffer to madvise, where MADV_HUGEPAGE exists.
 */
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace ovl::memory {

void AdviseHugePages(const void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kPage = 4096;
  // With p 4100 and n 8192, begin is 8192 and end 12288: one page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace ovl::memory
