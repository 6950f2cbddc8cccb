// What only C++ can see of saving and loading: the memory, stream and file
// paths give the same bytes and the same errors, across the reader's block
// boundaries; a short write names the value it stopped in; the bytes do not
// depend on the number of threads.
#include "support.h"
#include "tessark/node.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cereal/details/helpers.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tessark::Node;
using tessark::test::random_tree;

std::string in_memory(const Node& node) {
    std::string bytes(node.saved_size(), '\0');
    node.save(bytes.data(), bytes.size());
    return bytes;
}

std::string through_stream(const Node& node) {
    std::ostringstream out(std::ios::out | std::ios::binary);
    node.save(out);
    return std::move(out).str();
}

// A file in the test's own folder, removed afterwards.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("tessark-test-" + std::to_string(::getpid()) + "-" + name)) {}
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    void write(const std::string& bytes) const {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Hands out its bytes a few at a time, as a pipe might.
class TrickleBuffer : public std::streambuf {
public:
    explicit TrickleBuffer(const std::string& bytes) : bytes_(bytes) {}

protected:
    std::streamsize xsgetn(char* to, std::streamsize count) override {
        const std::size_t take = std::min({static_cast<std::size_t>(count), bytes_.size() - at_, std::size_t{3}});
        std::memcpy(to, bytes_.data() + at_, take);
        at_ += take;
        return static_cast<std::streamsize>(take);
    }

private:
    const std::string& bytes_;
    std::size_t at_ = 0;
};

// What a load of bytes gives: the tree's saved bytes, or the error message.
struct Outcome {
    bool loaded;
    std::string text;
    bool operator==(const Outcome& other) const { return loaded == other.loaded && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.loaded ? "loaded " + std::to_string(o.text.size()) + " bytes" : "error: " + o.text);
}

template <class Load>
Outcome outcome(Load load) {
    try {
        Node node;
        load(node);
        return {true, in_memory(node)};
    } catch (const std::exception& error) {
        return {false, error.what()};
    }
}

// The same bytes through the three readers.
void expect_readers_agree(const std::string& bytes, const std::string& label) {
    const Outcome memory = outcome([&](Node& n) { n.load(bytes.data(), bytes.size()); });
    const Outcome stream = outcome([&](Node& n) {
        TrickleBuffer trickle(bytes);
        std::istream in(&trickle);
        n.load(in);
    });
    TempFile file("agree.bin");
    file.write(bytes);
    const Outcome from_file = outcome([&](Node& n) { n = Node(file.path); });
    EXPECT_EQ(stream, memory) << label;
    EXPECT_EQ(from_file, memory) << label;
}

TEST(Save, MemoryStreamAndFileGiveTheSameBytes) {
    for (const bool coloured : {false, true}) {
        const Node node = random_tree(3000, 4, 7, coloured);
        const std::string bytes = in_memory(node);
        EXPECT_EQ(bytes.size(), node.saved_size());
        EXPECT_EQ(through_stream(node), bytes);
        TempFile file("save.bin");
        node.save(file.path);
        EXPECT_EQ(file.read(), bytes);
    }
}

TEST(Save, ThreadCountDoesNotChangeTheBytes) {
    const Node node = random_tree(20000, 8, 7);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const std::string one = in_memory(node);
    const std::string streamed_one = through_stream(node);
    omp_set_num_threads(4);
    const std::string four = in_memory(node);
    const std::string streamed_four = through_stream(node);
    omp_set_num_threads(saved);
    EXPECT_EQ(one, four);
    EXPECT_EQ(streamed_one, one);
    EXPECT_EQ(streamed_four, one);
}

TEST(Save, BufferOfTheWrongSizeIsRefused) {
    const Node node = random_tree(10, 4, 7);
    std::string bytes(node.saved_size() + 1, '\0');
    EXPECT_THROW(node.save(bytes.data(), bytes.size()), std::invalid_argument);
    EXPECT_THROW(node.save(bytes.data(), bytes.size() - 2), std::invalid_argument);
}

// Takes the first `limit` bytes and refuses the rest.
class LimitedSink : public std::streambuf {
public:
    explicit LimitedSink(std::size_t limit) : limit_(limit) {}

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        const std::size_t take = std::min(static_cast<std::size_t>(count), limit_ - taken_);
        taken_ += take;
        return static_cast<std::streamsize>(take);
    }

private:
    std::size_t limit_;
    std::size_t taken_ = 0;
};

std::string short_write_at(const Node& node, std::size_t limit) {
    LimitedSink sink(limit);
    std::ostream out(&sink);
    try {
        node.save(out);
    } catch (const cereal::Exception& error) {
        return error.what();
    }
    return "no error";
}

std::string write_error(int requested, int written) {
    return "Failed to write " + std::to_string(requested) + " bytes to output stream! Wrote " +
           std::to_string(written);
}

TEST(Save, ShortWriteNamesTheValueItStoppedIn) {
    // A root holding two coloured points: 88 + 2 * 32 + 2 * 20 bytes.
    Node node;
    node.points = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)};
    node.points_rgb = {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 1, 0)};
    const struct {
        std::size_t limit;
        std::string message;
    } cases[] = {
        {0, write_error(4, 0)},      // min_vertex row count
        {6, write_error(4, 2)},      // its column count
        {10, write_error(24, 2)},    // its coefficients
        {63, write_error(24, 23)},   // max_vertex's coefficients
        {66, write_error(8, 2)},     // the position count
        {72 + 32 + 9, write_error(24, 1)},  // the second position's coefficients
        {136, write_error(8, 0)},    // the colour count
        {144 + 20 + 8, write_error(12, 0)},  // the second colour's coefficients
        {191, write_error(8, 7)},    // the child count
        {192, "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_write_at(node, c.limit), c.message) << c.limit;
}

TEST(Load, ReadersAgreeOnEveryCutOfASmallFile) {
    const std::string bytes = in_memory(random_tree(12, 2, 7));
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        expect_readers_agree(bytes.substr(0, cut), "cut at " + std::to_string(cut));
    }
}

TEST(Load, ReadersAgreeAcrossBlockBoundaries) {
    // Larger than two of the reader's 1 MiB blocks; cuts and damage around
    // the first boundary fall inside values of every kind.
    const std::string bytes = in_memory(random_tree(60000, 16, 7));
    ASSERT_GT(bytes.size(), std::size_t{2} << 20);
    expect_readers_agree(bytes, "whole file");
    const std::size_t boundary = std::size_t{1} << 20;
    for (std::size_t cut = boundary - 40; cut <= boundary + 40; cut += 7) {
        expect_readers_agree(bytes.substr(0, cut), "cut at " + std::to_string(cut));
        std::string damaged = bytes;
        damaged[cut] = static_cast<char>(0x7f);
        expect_readers_agree(damaged, "damaged at " + std::to_string(cut));
    }
}

TEST(Load, LoadedTreeSavesTheSameBytesWhateverTheThreadCount) {
    const std::string bytes = in_memory(random_tree(20000, 8, 7));
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Node one;
    one.load(bytes.data(), bytes.size());
    omp_set_num_threads(4);
    Node four;
    four.load(bytes.data(), bytes.size());
    omp_set_num_threads(saved);
    EXPECT_EQ(in_memory(one), bytes);
    EXPECT_EQ(in_memory(four), bytes);
}

TEST(Load, FailedLoadLeavesTheNodeAsItWas) {
    const std::string before = in_memory(random_tree(50, 4, 1));
    const std::string other = in_memory(random_tree(80, 4, 2));
    Node node;
    node.load(before.data(), before.size());
    EXPECT_THROW(node.load(other.data(), other.size() - 1), cereal::Exception);
    EXPECT_EQ(in_memory(node), before);
}

}  // namespace
