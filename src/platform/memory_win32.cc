#include "platform/memory.h"

namespace ovl::memory {

// Windows gives large pages only to processes holding the "lock pages in memory" privilege,
// and only for memory allocated as such: the hint is not taken.
void AdviseHugePages(const void*, size_t) {}

}  // namespace ovl::memory
