#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Shared by the fuzz targets: a check that aborts (libFuzzer and the replay driver both report an
// abort as a failure, with the input that caused it), and a reader that takes the input apart.

// Aborts with the failed condition when `cond` is false; active in every build type.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace orvi::fuzz {

// Reports a failed property and aborts.
[[noreturn]] inline void fail(const char* why) {
    std::fprintf(stderr, "fuzz property failed: %s\n", why);
    std::abort();
}

// Reads the fuzz input front to back. Past the end every integer reads as zero and every byte
// run is empty, so a short input is just an input with zeros.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

    std::size_t remaining() const { return _size - _pos; }
    bool empty() const { return _pos == _size; }

    std::uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }

    std::uint16_t le16() {
        const unsigned lo = byte();
        const unsigned hi = byte();
        return static_cast<std::uint16_t>(lo | (hi << 8));
    }

    std::uint32_t le32() {
        const std::uint32_t lo = le16();
        const std::uint32_t hi = le16();
        return lo | (hi << 16);
    }

    // Up to `count` bytes (fewer when the input ends first); returns how many were taken.
    std::size_t take(std::size_t count, const std::uint8_t*& out) {
        const std::size_t n = count < remaining() ? count : remaining();
        out = _data + _pos;
        _pos += n;
        return n;
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _pos = 0;
};

// A copy of `size` bytes in a heap block of exactly that size, so that AddressSanitizer reports
// any read past the end of what the code under test was given.
inline std::unique_ptr<char[]> exact_copy(const std::uint8_t* data, std::size_t size) {
    auto copy = std::make_unique<char[]>(size);
    std::copy(data, data + size, copy.get());
    return copy;
}

// CRC-8 (polynomial 0x07, initial 0xFF, no final XOR) computed bit by bit, independently of the
// table the code under test uses.
inline std::uint8_t reference_crc8(const char* data, std::size_t size) {
    unsigned reg = 0xFFU;
    for (std::size_t i = 0; i < size; ++i) {
        reg ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x80U) ? (((reg << 1) ^ 0x07U) & 0xFFU) : ((reg << 1) & 0xFFU);
        }
    }
    return static_cast<std::uint8_t>(reg);
}

} // namespace orvi::fuzz
