// The render's compact copy of a tree, held by the root Node that it copies.
#pragma once

#include <atomic>

namespace tessark {

class Node;
namespace raycast {
struct FlatTree;
}

/// Made by the first render of a tree and kept until the Node is destroyed,
/// copied from or moved: a copy of a Node makes its own on its first render,
/// and a move drops it, because the root it points into has moved. The tree
/// must not change after its first render (trees are built once and never
/// changed). Several threads may render the same tree at once: the first one
/// to finish its copy installs it and the others use that one.
class RenderCache {
public:
    RenderCache() noexcept = default;
    RenderCache(const RenderCache&) noexcept {}
    RenderCache(RenderCache&& other) noexcept { other.reset(); }
    RenderCache& operator=(const RenderCache&) noexcept {
        reset();
        return *this;
    }
    RenderCache& operator=(RenderCache&& other) noexcept {
        reset();
        other.reset();
        return *this;
    }
    ~RenderCache() { reset(); }

    /// The copy of root (this cache's owner), made on first use; null when the
    /// tree is too large for the copy's 32-bit indices, and the render then
    /// walks the tree itself. Throws std::bad_alloc.
    const raycast::FlatTree* get(const Node& root) const;

    /// Bytes held by the copy; 0 before the first render.
    std::size_t bytes() const noexcept;

private:
    void reset() noexcept;

    // A tree too large to copy holds an empty copy, so it is not tried again.
    mutable std::atomic<const raycast::FlatTree*> tree_{nullptr};
};

}  // namespace tessark
