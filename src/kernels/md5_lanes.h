// MD5 of several independent messages at once: sixteen messages side by side
// in the lanes of two 256-bit vector registers (AVX2), on processors that
// have them.
//
// The messages come already padded (MD5 padding and bit length appended, a
// whole number of 64-byte blocks), so the lanes only run the compression
// function; a lane whose message has fewer blocks than the longest one keeps
// its state while the others go on.
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// The number of messages hashed at once.
constexpr size_t kMd5Lanes = 16;

// Whether the lanes run on this processor.
bool md5_lanes_available();

// The MD5 state words (a, b, c, d) of kMd5Lanes padded messages: message `i`
// starts at `blocks[i]` and holds `counts[i]` blocks of 64 bytes. Only call
// when md5_lanes_available().
void md5_lanes(const unsigned char *const blocks[kMd5Lanes], const size_t counts[kMd5Lanes],
               uint32_t state[kMd5Lanes][4]);

// The MD5 padding of a message of `length` bytes, written at `tail` (the byte
// after the message); returns the number of bytes written (9 to 72), after
// which the message is a whole number of 64-byte blocks.
size_t md5_pad(unsigned char *tail, uint64_t length);

}  // namespace kernels
}  // namespace zq
