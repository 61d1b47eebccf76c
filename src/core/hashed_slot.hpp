// The slot of a key in a small table addressed by a hash of the key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmo {

// The slot of `key` in a table of 2**bits slots: the top bits of its
// Fibonacci hash, which spreads keys that differ in their low bits only.
constexpr std::size_t hashed_slot(std::uint64_t key, int bits) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

} // namespace zelmo
