// ChaCha8 random stream: the single source of randomness of every sampler in the system.
//
// ChaCha with 8 rounds, a 64-bit block counter in state words 12-13 and stream number 0 in words 14-15.
// The keystream is produced four blocks (64 words) at a time. A 32-bit output takes the next word; a
// 64-bit output takes the next two, low word first; when only the last word of a refill is left, it becomes
// the low half and the first word of the next refill the high half. Reproducing a stream bit for bit
// depends on this, since callers mix 32-bit and 64-bit outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvik_platform::random {

class ChaCha8 {
 public:
  static constexpr std::size_t kBufferWords = 64;  // four 16-word blocks per refill

  // Keyed by the seed expansion rule: a 64-bit state starting at the seed is advanced by
  // s <- s * 6364136223846793005 + 11634580027462260723 (mod 2^64) before each of the eight key words,
  // and each word is ((s >> 45) xor (s >> 27)) truncated to 32 bits, rotated right by s >> 59.
  explicit ChaCha8(std::uint64_t seed);

  // A stream with an explicit 256-bit key (eight little-endian words) whose first refill starts at the
  // given block counter.
  static ChaCha8 from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t block_counter = 0);

  std::uint32_t next_u32() {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }

  std::uint64_t next_u64() {
    if (index_ + 1 < kBufferWords) {
      const std::uint64_t lo = buffer_[index_];
      const std::uint64_t hi = buffer_[index_ + 1];
      index_ += 2;
      return lo | (hi << 32);
    }
    return next_u64_across_refill();
  }

  const std::array<std::uint32_t, 8>& key() const { return key_; }

 private:
  ChaCha8() = default;
  void refill();
  std::uint64_t next_u64_across_refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;  // block number of the next refill's first block
  std::size_t index_ = kBufferWords;  // next unread word; kBufferWords means empty
  std::array<std::uint32_t, kBufferWords> buffer_{};
};

// The 8-word key the seed expansion rule derives from a seed.
std::array<std::uint32_t, 8> expand_seed_to_key(std::uint64_t seed);

// One ChaCha block: `rounds` rounds (an even number) over the 16-word input, with the input added back.
// Exposed so the block function can be checked against published vectors for several round counts.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

}  // namespace zorvik_platform::random
