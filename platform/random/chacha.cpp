/*
 * Implements the ChaCha8 stream. refill runs the eight-round block function on four consecutive
 * counters at once, in 4-lane vectors. It then transposes the result into buffer_ as four
 * contiguous 16-word blocks and advances counter_ by 4; the header's next_u32 and next_u64 read
 * buffer_ and call refill when it runs out. expand_seed_to_key turns a 64-bit seed into the key
 * for the seeding constructor, and chacha_block is a separate scalar one-block version with a
 * chosen round count.
 */
#include "platform/random/chacha.hpp"

#include <cstring>

namespace zorvik_platform::random {

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Four blocks side by side: lane b of every vector belongs to block b, so one pass of the rounds produces
// the whole refill with SIMD arithmetic on any x86-64 or ARM baseline.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

// Vector shifts act on each 32-bit lane separately, so this rotates four words at once.
inline Lanes rotl(Lanes x, int n) { return (x << n) | (x >> (32 - n)); }

template <class Word>
inline void quarter_round(Word& a, Word& b, Word& c, Word& d) {
  a += b;
  d ^= a;
  d = rotl(d, 16);
  c += d;
  b ^= c;
  b = rotl(b, 12);
  a += b;
  d ^= a;
  d = rotl(d, 8);
  c += d;
  b ^= c;
  b = rotl(b, 7);
}

template <class Word>
inline void double_round(Word* x) {
  // Four column rounds, then four diagonal rounds; together they are two ChaCha rounds.
  quarter_round(x[0], x[4], x[8], x[12]);
  quarter_round(x[1], x[5], x[9], x[13]);
  quarter_round(x[2], x[6], x[10], x[14]);
  quarter_round(x[3], x[7], x[11], x[15]);
  quarter_round(x[0], x[5], x[10], x[15]);
  quarter_round(x[1], x[6], x[11], x[12]);
  quarter_round(x[2], x[7], x[8], x[13]);
  quarter_round(x[3], x[4], x[9], x[14]);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  std::array<std::uint32_t, 16> x = input;
  // Each pass is two rounds, so 8 rounds take 4 passes.
  for (int r = 0; r < rounds; r += 2) double_round(x.data());
  // Adding the input back is the feed-forward step; the rounds alone could be inverted.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

std::array<std::uint32_t, 8> expand_seed_to_key(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t s = seed;
  for (auto& word : key) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
    const auto rot = static_cast<int>(s >> 59);
    // rot is s >> 59, in 0..31; the & 31 keeps the left shift below 32 when rot is 0.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  return key;
}

ChaCha8::ChaCha8(std::uint64_t seed) : key_(expand_seed_to_key(seed)) {}

ChaCha8 ChaCha8::from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t block_counter) {
  ChaCha8 g;
  g.key_ = key;
  // index_ keeps its default of kBufferWords, so the first output triggers a refill starting at
  // this counter.
  g.counter_ = block_counter;
  return g;
}

void ChaCha8::refill() {
  Lanes input[16];
  for (int i = 0; i < 4; ++i) input[i] = Lanes{kSigma[i], kSigma[i], kSigma[i], kSigma[i]};
  for (int i = 0; i < 8; ++i) input[4 + i] = Lanes{key_[i], key_[i], key_[i], key_[i]};
  // Lane b gets counter + b, split into low word 12 and high word 13; the sums wrap modulo 2^64.
  const std::uint64_t c0 = counter_, c1 = counter_ + 1, c2 = counter_ + 2, c3 = counter_ + 3;
  input[12] = Lanes{static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1), static_cast<std::uint32_t>(c2),
                    static_cast<std::uint32_t>(c3)};
  input[13] = Lanes{static_cast<std::uint32_t>(c0 >> 32), static_cast<std::uint32_t>(c1 >> 32),
                    static_cast<std::uint32_t>(c2 >> 32), static_cast<std::uint32_t>(c3 >> 32)};
  input[14] = Lanes{0, 0, 0, 0};
  input[15] = Lanes{0, 0, 0, 0};

  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int r = 0; r < 8; r += 2) double_round(x);
  // Transpose 4x4 tiles so that block b's words land contiguously at buffer_[16 b ...].
  for (int w = 0; w < 16; w += 4) {
    // Feed-forward is added per lane before transposing, matching chacha_block's output.
    const Lanes a0 = x[w] + input[w], a1 = x[w + 1] + input[w + 1];
    const Lanes a2 = x[w + 2] + input[w + 2], a3 = x[w + 3] + input[w + 3];
    // Lane b of a0..a3 holds words w..w+3 of block b. Two rounds of interleaving give blocks[0] =
    // (a0[0], a1[0], a2[0], a3[0]), block 0's words w..w+3, and likewise for blocks 1 to 3.
    const Lanes t0 = __builtin_shufflevector(a0, a1, 0, 4, 1, 5);
    const Lanes t1 = __builtin_shufflevector(a0, a1, 2, 6, 3, 7);
    const Lanes t2 = __builtin_shufflevector(a2, a3, 0, 4, 1, 5);
    const Lanes t3 = __builtin_shufflevector(a2, a3, 2, 6, 3, 7);
    const Lanes blocks[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                             __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
    for (int b = 0; b < 4; ++b) std::memcpy(&buffer_[static_cast<std::size_t>(b * 16 + w)], &blocks[b], sizeof(Lanes));
  }
  counter_ += 4;
  index_ = 0;
}

std::uint64_t ChaCha8::next_u64_across_refill() {
  // Reached when at most one word is left. With exactly one, it becomes the low half and the
  // refill supplies the high half; otherwise the refill supplies both.
  if (index_ == kBufferWords - 1) {
    const std::uint64_t lo = buffer_[kBufferWords - 1];
    refill();
    const std::uint64_t hi = buffer_[0];
    index_ = 1;
    return lo | (hi << 32);
  }
  refill();
  const std::uint64_t lo = buffer_[0];
  const std::uint64_t hi = buffer_[1];
  index_ = 2;
  return lo | (hi << 32);
}

}  // namespace zorvik_platform::random
