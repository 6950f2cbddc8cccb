// Reading an octree file. Counts come from the file and are not trusted with
// memory: containers grow as entries arrive, so a corrupt count fails at the
// end of the file instead of allocating what the file cannot hold.
#include "tessark/node.h"
#include "buffered_stream.h"
#include "vector_entry.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace tessark {

namespace {

void read_node(cereal::BinaryInputArchive& ar, Node& node, unsigned depth) {
    persistence::read_vector(ar, node.min_vertex);
    persistence::read_vector(ar, node.max_vertex);

    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    for (cereal::size_type i = 0; i < count; ++i) persistence::read_vector(ar, node.points.emplace_back());

    ar(cereal::make_size_tag(count));
    for (cereal::size_type i = 0; i < count; ++i) persistence::read_vector(ar, node.points_rgb.emplace_back());

    ar(cereal::make_size_tag(count));
    if (count == 0) return;
    if (depth >= Node::max_load_depth) {
        throw cereal::Exception("Octree file nests deeper than " + std::to_string(Node::max_load_depth) +
                                " levels");
    }
    node.children.reserve(static_cast<std::size_t>(std::min<cereal::size_type>(count, 8)));
    for (cereal::size_type i = 0; i < count; ++i) read_node(ar, node.children.emplace_back(), depth + 1);
}

}  // namespace

void Node::load(std::istream& in) {
    cereal::BinaryInputArchive ar(in);
    read_node(ar, *this, 0);
}

Node::Node(std::filesystem::path path) : Node() {
    // An unopened stream delivers no bytes: the first read reports it.
    std::ifstream in(path.native(), std::ios::in | std::ios::binary);
    persistence::BlockReader blocks(*in.rdbuf());
    std::istream buffered(&blocks);
    load(buffered);
}

}  // namespace tessark
