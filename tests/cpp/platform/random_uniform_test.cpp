#include <gtest/gtest.h>

#include <cstdint>

#include "platform/random/chacha.hpp"
#include "platform/random/uniform.hpp"

namespace rnd = zorvik_platform::random;

// Each uniform takes exactly one 64-bit output and uses the documented bits of it.
TEST(Uniforms, UseOneSixtyFourBitOutputEach) {
  rnd::ChaCha8 g(99);
  rnd::ChaCha8 twin(99);
  for (int i = 0; i < 300; ++i) {  // several refills, with the odd-offset straddle below
    if (i == 7) {
      ASSERT_EQ(g.next_u32(), twin.next_u32());
    }
    switch (i % 4) {
      case 0:
        ASSERT_EQ(rnd::uniform01(g), static_cast<double>(twin.next_u64() >> 11) * 0x1.0p-53);
        break;
      case 1:
        ASSERT_EQ(rnd::uniform_range(g, -2.0, 2.0),
                  -2.0 + 4.0 * (static_cast<double>(twin.next_u64() >> 12) * 0x1.0p-52));
        break;
      case 2:
        ASSERT_EQ(rnd::open01(g), (static_cast<double>(twin.next_u64() >> 12) + 0.5) * 0x1.0p-52);
        break;
      default:
        ASSERT_EQ(rnd::open01_by_fraction_bits(g), rnd::open01_by_fraction_bits(twin.next_u64()));
        break;
    }
  }
  EXPECT_EQ(g.next_u64(), twin.next_u64());
}

TEST(Uniforms, ExtremeBitsStayInsideTheirIntervals) {
  // open01 and the fraction-bits variant give the same values, (2m + 1) * 2^-53, never 0 or 1.
  const struct {
    std::uint64_t bits;
    double expected;
  } cases[] = {
      {0, 0x1.0p-53},
      {0xFFFFFFFFFFFFFFFFULL, 1.0 - 0x1.0p-53},
      {0x0000000000000FFFULL, 0x1.0p-53},  // the low 12 bits are ignored
      {0x8000000000000000ULL, 0.5 + 0x1.0p-53},
      {0x0000000000001000ULL, 3 * 0x1.0p-53},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rnd::open01_by_fraction_bits(c.bits), c.expected) << std::hex << c.bits;
    EXPECT_EQ((static_cast<double>(c.bits >> 12) + 0.5) * 0x1.0p-52, c.expected);
  }
  // The start-point search's uniform on [-2, 2) never reaches 2: the largest value is 2 - 2^-50.
  const double largest_u = static_cast<double>(0xFFFFFFFFFFFFFFFFULL >> 12) * 0x1.0p-52;
  EXPECT_EQ(-2.0 + (2.0 - -2.0) * largest_u, 2.0 - 0x1.0p-50);
  EXPECT_LT(static_cast<double>(0xFFFFFFFFFFFFFFFFULL >> 11) * 0x1.0p-53, 1.0);
}
