// A block of bytes for reading and writing files, mapped from the system
// rather than taken from malloc: glibc answers a large request by first
// merging every small block freed before it, which right after a tree was
// freed costs about as much as loading one. The pages are never zeroed by
// us: every byte is written before it is read.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace tessark::persistence {

/// The size of the blocks read from and handed to files and streams.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t size) : size_(size > 0 ? size : 1) {
        void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(data);
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { ::munmap(data_, size_); }

    char* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    char* data_ = nullptr;
};

}  // namespace tessark::persistence
