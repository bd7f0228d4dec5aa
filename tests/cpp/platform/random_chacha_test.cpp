#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/random/chacha.hpp"

namespace rnd = zorvik_platform::random;

namespace {

using Block = std::array<std::uint32_t, 16>;

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

Block state(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint32_t w14 = 0,
            std::uint32_t w15 = 0) {
  Block s{};
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = w14;
  s[15] = w15;
  return s;
}

// Keystream words serialised little-endian, as the published vectors print them.
std::string hex_bytes(const std::vector<std::uint32_t>& words) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      const unsigned byte = (w >> (8 * b)) & 0xFF;
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

}  // namespace

// First 64-byte block of the keystream for the all-zero 256-bit key and all-zero nonce/counter, for 8, 12 and
// 20 rounds (the 20-round block is the first test vector of RFC 8439, appendix A.1).
TEST(ChaChaBlock, MatchesPublishedZeroKeyVectors) {
  const Block zero = state({}, 0);
  struct Case {
    int rounds;
    const char* keystream;
  };
  const Case cases[] = {
      {8, "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
          "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
      {12, "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
           "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
      {20, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
           "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
  };
  for (const Case& c : cases) {
    const Block out = rnd::chacha_block(zero, c.rounds);
    EXPECT_EQ(hex_bytes({out.begin(), out.end()}), c.keystream) << c.rounds << " rounds";
  }
}

// RFC 8439, section 2.3.2: key 00 01 .. 1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
TEST(ChaChaBlock, MatchesRfc8439BlockFunctionVector) {
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  Block input = state(key, 0);
  input[12] = 1;
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  const Block expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                          0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                          0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(rnd::chacha_block(input, 20), expected);
}

// The generator's four-block refill must be four consecutive 8-round blocks, the 64-bit counter carrying
// into word 13, stream words 14-15 zero.
TEST(ChaCha8, RefillIsFourConsecutiveBlocksWithSixtyFourBitCounter) {
  const std::array<std::uint32_t, 8> key = {1, 2, 3, 4, 0xdeadbeef, 6, 7, 0x80000000};
  for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFE}, std::uint64_t{0x1234567800000000}}) {
    rnd::ChaCha8 g = rnd::ChaCha8::from_key(key, start);
    for (std::uint64_t block = start; block < start + 8; ++block) {  // two refills
      const Block expected = rnd::chacha_block(state(key, block), 8);
      for (int w = 0; w < 16; ++w) ASSERT_EQ(g.next_u32(), expected[w]) << "block " << block << " word " << w;
    }
  }
}

TEST(ChaCha8, ZeroKeyStreamStartsWithPublishedEightRoundKeystream) {
  rnd::ChaCha8 g = rnd::ChaCha8::from_key({});
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 16; ++i) words.push_back(g.next_u32());
  EXPECT_EQ(hex_bytes(words),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

// 64-bit outputs take two words low first; with one word left in the buffer they straddle the refill.
TEST(ChaCha8, SixtyFourBitOutputsStraddleTheRefill) {
  const std::uint64_t seed = 7;
  rnd::ChaCha8 words(seed);
  std::vector<std::uint64_t> w;
  for (int i = 0; i < 200; ++i) w.push_back(words.next_u32());
  auto pair = [&](std::size_t i) { return w[i] | (w[i + 1] << 32); };

  // 63 single words, then a 64-bit draw from words 63 (low) and 64 (high, first of the next refill).
  rnd::ChaCha8 g(seed);
  for (int i = 0; i < 63; ++i) g.next_u32();
  EXPECT_EQ(g.next_u64(), pair(63));
  EXPECT_EQ(g.next_u32(), w[65]);
  EXPECT_EQ(g.next_u64(), pair(66));

  // An even position at the end of a refill: 64-bit draws never skip a word.
  rnd::ChaCha8 h(seed);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(h.next_u64(), pair(2 * static_cast<std::size_t>(i)));
  EXPECT_EQ(h.next_u64(), pair(64));

  // Odd offset kept through several refills: 1 word, then 64-bit draws covering words 1..192.
  rnd::ChaCha8 k(seed);
  EXPECT_EQ(k.next_u32(), w[0]);
  for (std::size_t i = 1; i + 1 < 193; i += 2) ASSERT_EQ(k.next_u64(), pair(i)) << i;
  EXPECT_EQ(k.next_u32(), w[193]);
}

// Seed expansion: advance s <- s*6364136223846793005 + 11634580027462260723 first, then emit
// rotr32((s >> 45) ^ (s >> 27), s >> 59).
TEST(ChaCha8, SeedExpansionKeysTheStream) {
  const std::uint64_t seeds[] = {0, 1, 42, 0xFFFFFFFFFFFFFFFFULL};
  for (const std::uint64_t seed : seeds) {
    std::array<std::uint32_t, 8> key{};
    unsigned __int128 s = seed;
    for (auto& word : key) {
      s = (s * 6364136223846793005ULL + 11634580027462260723ULL) & 0xFFFFFFFFFFFFFFFFULL;
      const auto v = static_cast<std::uint64_t>(s);
      const std::uint32_t x = static_cast<std::uint32_t>(((v >> 45) ^ (v >> 27)) & 0xFFFFFFFFu);
      const unsigned r = static_cast<unsigned>(v >> 59);
      word = r == 0 ? x : ((x >> r) | (x << (32 - r)));
    }
    EXPECT_EQ(rnd::expand_seed_to_key(seed), key) << seed;
    rnd::ChaCha8 a(seed);
    rnd::ChaCha8 b = rnd::ChaCha8::from_key(key);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
  }
}

// Frozen outputs: any change to the key expansion, the block function or the word order breaks these.
TEST(ChaCha8, GoldenStreams) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 4> first;
  };
  const Case cases[] = {
      {0, {0xb585f767a79a3b6cULL, 0x7746a55fbad8c037ULL, 0xb2fb0d3281e2a6e6ULL, 0x0f6760a48f9b887cULL}},
      {42, {0xae90bfb5395d5ba1ULL, 0xf3453fc625799188ULL, 0x6d71b708c5b6538cULL, 0xa09ab2f958166752ULL}},
  };
  for (const Case& c : cases) {
    rnd::ChaCha8 g(c.seed);
    for (const std::uint64_t expected : c.first) EXPECT_EQ(g.next_u64(), expected) << c.seed;
  }
}
