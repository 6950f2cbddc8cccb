// Handing the allocator's free memory back to the operating system.
#pragma once

namespace tessark {

/// Returns memory the allocator holds free to the operating system (a build
/// frees arrays as large as the tree it makes). Does nothing where the C
/// library offers no way to.
void release_free_memory() noexcept;

}  // namespace tessark
