#pragma once

#include <cstddef>

namespace ovl::memory {

// Buffers from this size on are worth backing with huge pages.
inline constexpr size_t kHugePagesFrom = size_t{16} << 20;

// Asks the kernel to back the whole pages of [p, p + n) with huge pages. Reading a large
// export writes several times its size of fresh memory (file bytes, parser indexes and
// tape, prepared contents); with 4 KiB pages the page faults alone can cost more than the
// parsing (seen on virtual machines). Only a hint: nothing fails when it is not taken.
void AdviseHugePages(const void* p, size_t n);

}  // namespace ovl::memory
