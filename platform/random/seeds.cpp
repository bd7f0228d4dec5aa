/*
 * Derives a batch cell's seed by chaining 64-bit FNV-1a over a fixed prefix, the seed, the id's
 * length, the id and the domain, each step continuing from the previous hash.
 */
#include "platform/random/seeds.hpp"

namespace zorvik_platform::random {

namespace {

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

std::uint64_t fnv1a_bytes(std::uint64_t h, std::string_view bytes) {
  // Bytes pass through unsigned char so values above 127 hash as 128..255 rather than
  // sign-extended.
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return h;
}

std::uint64_t fnv1a_u64_le(std::uint64_t h, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  return h;
}

}  // namespace

std::uint64_t stable_cell_seed(std::uint64_t seed, std::string_view cell_id, std::string_view domain) {
  std::uint64_t h = fnv1a_bytes(kFnvOffset, "zorvik-cell-v1");
  h = fnv1a_u64_le(h, seed);
  // Hashing the length first keeps id "ab" with domain "c" apart from id "a" with domain "bc".
  h = fnv1a_u64_le(h, static_cast<std::uint64_t>(cell_id.size()));
  h = fnv1a_bytes(h, cell_id);
  return fnv1a_bytes(h, domain);
}

}  // namespace zorvik_platform::random
