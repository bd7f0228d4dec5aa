#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/random/seeds.hpp"

namespace rnd = zorvik_platform::random;

namespace {

// Reference 64-bit FNV-1a, checked below against the published vectors of the hash.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

std::uint64_t tag_of(std::string_view eight_bytes) {
  std::uint64_t t = 0;
  for (unsigned char c : eight_bytes) t = (t << 8) | c;
  return t;
}

}  // namespace

TEST(StreamSeeds, StreamSeedIsChainIndexZero) {
  const std::uint64_t seeds[] = {0, 1, 42, 43, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL};
  const std::uint64_t tags[] = {0, rnd::kTagSmplInit, rnd::kTagSmplFit, rnd::kTagPriorGn, rnd::kTagRegFit,
                                0xFFFFFFFFFFFFFFFFULL};
  for (std::uint64_t s : seeds) {
    for (std::uint64_t t : tags) EXPECT_EQ(rnd::stream_seed(s, t), rnd::chain_stream_seed(s, t, 0)) << s << " " << t;
  }
}

TEST(StreamSeeds, FollowTheSplitMixRule) {
  // With seed 0 and tag 0 the two inner finalisers give 0, so chain c yields F(c * 0x9E3779B97F4A7C15): the
  // published SplitMix64 outputs for state 0.
  EXPECT_EQ(rnd::splitmix64_finalize(0), 0u);
  EXPECT_EQ(rnd::chain_stream_seed(0, 0, 1), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rnd::chain_stream_seed(0, 0, 2), 0x6E789E6AA1B965F4ULL);
  // The seed passes the finaliser before the tag is mixed in, and the chain index wraps modulo 2^64.
  const std::uint64_t s = 42;
  const std::uint64_t t = rnd::kTagSmplFit;
  const std::uint64_t inner = rnd::splitmix64_finalize(rnd::splitmix64_finalize(s) ^ t);
  EXPECT_EQ(rnd::chain_stream_seed(s, t, 3), rnd::splitmix64_finalize(inner + 3 * 0x9E3779B97F4A7C15ULL));
  EXPECT_EQ(rnd::chain_stream_seed(s, t, 0xFFFFFFFFFFFFFFFFULL),
            rnd::splitmix64_finalize(inner - 0x9E3779B97F4A7C15ULL));
  EXPECT_NE(rnd::chain_stream_seed(s, t, 1), rnd::chain_stream_seed(s, rnd::kTagSmplInit, 1));
  // Frozen values: the sampler's per-chain streams of seed 42.
  EXPECT_EQ(rnd::stream_seed(42, rnd::kTagPriorGn), 0xa552be35bda0189bULL);
  EXPECT_EQ(rnd::chain_stream_seed(42, rnd::kTagSmplFit, 3), 0x5fb67154476e2af2ULL);
}

TEST(StreamSeeds, TagsSpellTheirNames) {
  const std::string zero_reg_fit = std::string(1, '\0') + "REG_FIT";
  const struct {
    std::uint64_t tag;
    std::string text;
  } cases[] = {
      {rnd::kTagSmplInit, "SMPLINIT"}, {rnd::kTagSmplFit, "SMPL_FIT"}, {rnd::kTagPriorGn, "PRIOR_GN"},
      {rnd::kTagPredGen, "PRED_GEN"},  {rnd::kTagStartPt, "START_PT"}, {rnd::kTagFitArP, "FIT_AR_P"},
      {rnd::kTagFrcstAr, "FRCST_AR"},  {rnd::kTagFitLocl, "FIT_LOCL"}, {rnd::kTagFrcstLl, "FRCST_LL"},
      {rnd::kTagFitHier, "FIT_HIER"},  {rnd::kTagFrcsHie, "FRCS_HIE"}, {rnd::kTagHurdFit, "HURDFIT\x01"},
      {rnd::kTagHurdPre, "HURDPRE\x01"}, {rnd::kTagRunoffF, "RUNOFF_F"}, {rnd::kTagFitTren, "FIT_TREN"},
      {rnd::kTagFrcstTr, "FRCST_TR"},  {rnd::kTagSeasFit, "SEAS_FIT"}, {rnd::kTagSeasFcs, "SEAS_FCS"},
      {rnd::kTagRegFit, zero_reg_fit}, {rnd::kTagRegPred, "REG_PRED"}, {rnd::kTagFitStrc, "FIT_STRC"},
      {rnd::kTagFrcstSt, "FRCST_ST"},  {rnd::kTagPriorSt, "PRIOR_ST"}, {rnd::kTagFitDglm, "FIT_DGLM"},
      {rnd::kTagFcstDglm, "FCSTDGLM"}, {rnd::kTagPpfcDglm, "PPFCDGLM"}, {rnd::kTagPrirDglm, "PRIRDGLM"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.text.size(), 8u);
    EXPECT_EQ(c.tag, tag_of(c.text)) << c.text;
  }
}

TEST(StableCellSeed, IsFnv1aOverTheDocumentedBytes) {
  // The reference hash itself, against published FNV-1a 64 vectors.
  ASSERT_EQ(fnv1a(""), 0xcbf29ce484222325ULL);
  ASSERT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cULL);
  ASSERT_EQ(fnv1a("foobar"), 0x85944171f73967e8ULL);

  // seed 0x0102030405060708 and id "cell-1": prefix, seed little-endian, length 6 little-endian, id, domain.
  const std::string bytes = std::string("zorvik-cell-v1") + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                            std::string("\x06\0\0\0\0\0\0\0", 8) + "cell-1" + "fit";
  EXPECT_EQ(rnd::stable_cell_seed(0x0102030405060708ULL, "cell-1", "fit"), fnv1a(bytes));

  // The empty id still hashes its zero length; a multi-byte UTF-8 id hashes its byte length.
  const std::string empty = std::string("zorvik-cell-v1") + std::string("\x2a\0\0\0\0\0\0\0", 8) +
                            std::string(8, '\0') + "forecast";
  EXPECT_EQ(rnd::stable_cell_seed(42, "", "forecast"), fnv1a(empty));
  const std::string utf8_id = "caf\xc3\xa9";
  const std::string utf8 = std::string("zorvik-cell-v1") + std::string("\x2a\0\0\0\0\0\0\0", 8) +
                           std::string("\x05\0\0\0\0\0\0\0", 8) + utf8_id + "fit";
  EXPECT_EQ(rnd::stable_cell_seed(42, utf8_id, "fit"), fnv1a(utf8));
}

TEST(StableCellSeed, SeparatesDomainsIdsAndSeeds) {
  EXPECT_NE(rnd::stable_cell_seed(42, "a", "fit"), rnd::stable_cell_seed(42, "a", "forecast"));
  EXPECT_NE(rnd::stable_cell_seed(42, "a", "fit"), rnd::stable_cell_seed(42, "A", "fit"));
  EXPECT_NE(rnd::stable_cell_seed(42, "a", "fit"), rnd::stable_cell_seed(43, "a", "fit"));
  // The length prefix keeps id and domain apart: ("ab", "fit") and ("a", "bfit") hash different bytes.
  EXPECT_NE(rnd::stable_cell_seed(42, "ab", "fit"), rnd::stable_cell_seed(42, "a", "bfit"));
  // Frozen values (also what the Python-visible cell seed returns).
  EXPECT_EQ(rnd::stable_cell_seed(42, "series-0", "fit"), 0xfce680dcc5edaf16ULL);
  EXPECT_EQ(rnd::stable_cell_seed(43, "series-0", "forecast"), 0xf5452fc845926667ULL);
}
