// Large-block buffering between the archive and a file stream. The archive
// makes one small write or read per value (three per vector, one per count);
// through a file stream's own buffer each costs a full library call, which
// made saving and loading several times slower than the disk. These buffers
// take each value with a plain copy and move whole blocks to and from the
// file stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <vector>

namespace tessark::persistence {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// The archive's values are 4, 8, 12 or 24 bytes: copies of a size known to
// the compiler become a few moves instead of a library call.
inline void copy_value(char* to, const char* from, std::size_t count) {
    switch (count) {
        case 4: std::memcpy(to, from, 4); break;
        case 8: std::memcpy(to, from, 8); break;
        case 12: std::memcpy(to, from, 12); break;
        case 24: std::memcpy(to, from, 24); break;
        default: std::memcpy(to, from, count); break;
    }
}

/// Collects writes and hands them to `sink` in blocks. A write the sink
/// does not take in full is reported by the count xsputn returns, as a
/// file stream reports it, so the archive's short-write error still names
/// the value that fell short.
class BlockWriter : public std::streambuf {
public:
    explicit BlockWriter(std::streambuf& sink) : sink_(sink), block_(block_bytes) {
        setp(block_.data(), block_.data() + block_.size());
    }

    /// Hands everything collected to the sink; false when it took less.
    bool drain() {
        const std::streamsize pending = pptr() - pbase();
        const bool complete = pending == 0 || sink_.sputn(pbase(), pending) == pending;
        setp(block_.data(), block_.data() + block_.size());
        if (!complete) failed_ = true;
        return complete && !failed_;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count <= epptr() - pptr() && !failed_) {
            copy_value(pptr(), data, static_cast<std::size_t>(count));
            pbump(static_cast<int>(count));
            return count;
        }
        std::streamsize done = 0;
        while (done < count) {
            if (failed_) return done;
            if (pptr() == epptr() && !drain()) return done;
            const std::streamsize take = std::min<std::streamsize>(epptr() - pptr(), count - done);
            std::memcpy(pptr(), data + done, static_cast<std::size_t>(take));
            pbump(static_cast<int>(take));
            done += take;
        }
        return done;
    }

    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return drain() ? 0 : traits_type::eof();
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    std::streambuf& sink_;
    std::vector<char> block_;
    bool failed_ = false;
};

/// Serves reads from blocks taken from `source`; a read past the end of the
/// source returns what there was, as a file stream does.
class BlockReader : public std::streambuf {
public:
    explicit BlockReader(std::streambuf& source) : source_(source), block_(block_bytes) {
        setg(block_.data(), block_.data(), block_.data());
    }

protected:
    std::streamsize xsgetn(char* data, std::streamsize count) override {
        if (count <= egptr() - gptr()) {
            copy_value(data, gptr(), static_cast<std::size_t>(count));
            gbump(static_cast<int>(count));
            return count;
        }
        std::streamsize done = 0;
        while (done < count) {
            if (gptr() == egptr() && !refill()) return done;
            const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), count - done);
            std::memcpy(data + done, gptr(), static_cast<std::size_t>(take));
            gbump(static_cast<int>(take));
            done += take;
        }
        return done;
    }

    int_type underflow() override {
        if (gptr() == egptr() && !refill()) return traits_type::eof();
        return traits_type::to_int_type(*gptr());
    }

private:
    bool refill() {
        const std::streamsize got = source_.sgetn(block_.data(), static_cast<std::streamsize>(block_.size()));
        setg(block_.data(), block_.data(), block_.data() + std::max<std::streamsize>(got, 0));
        return got > 0;
    }

    std::streambuf& source_;
    std::vector<char> block_;
};

}  // namespace tessark::persistence
