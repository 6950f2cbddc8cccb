// Handing the allocator's free memory back to the operating system.
#include "tessark/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessark {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tessark
