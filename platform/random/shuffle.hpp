// Uniform indices and Fisher-Yates shuffles on a ChaCha8 stream.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/random/chacha.hpp"

namespace zorvik_platform::random {

// A uniform index in [0, r). Below 2^32: zone = (r << leading_zeros(r)) - 1 in 32-bit arithmetic; take
// 32-bit outputs v until the low half of the 64-bit product v * r is at most zone, and return its high half.
// From 2^32 on the same rule runs on 64-bit outputs with a 128-bit product. r = 0 returns 0 without drawing.
inline std::uint64_t uniform_index_below(ChaCha8& rng, std::uint64_t r) {
  if (r == 0) return 0;
  if (r <= 0xFFFFFFFFULL) {
    const auto r32 = static_cast<std::uint32_t>(r);
    const std::uint32_t zone = (r32 << std::countl_zero(r32)) - 1u;
    for (;;) {
      const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * r32;
      if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
    }
  }
  const std::uint64_t zone = (r << std::countl_zero(r)) - 1u;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * r;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

// Fisher-Yates: for r = n, n - 1, ..., 2, swap the entries at r - 1 and uniform_index_below(r).
template <class T>
void shuffle(ChaCha8& rng, std::span<T> items) {
  for (std::size_t r = items.size(); r >= 2; --r) {
    const auto j = static_cast<std::size_t>(uniform_index_below(rng, r));
    using std::swap;
    swap(items[r - 1], items[j]);
  }
}

}  // namespace zorvik_platform::random
