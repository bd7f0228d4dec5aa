// Seeds of random streams: per-stream and per-chain derivation from a user seed, the stream tags, and the
// seed of a batch cell.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik_platform::random {

// SplitMix64 finaliser.
constexpr std::uint64_t splitmix64_finalize(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// F(F(F(seed) xor tag) + index * 0x9E3779B97F4A7C15), all modulo 2^64.
constexpr std::uint64_t chain_stream_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t index) {
  return splitmix64_finalize(splitmix64_finalize(splitmix64_finalize(seed) ^ tag) + index * 0x9E3779B97F4A7C15ULL);
}

// The stream of index 0.
constexpr std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t tag) { return chain_stream_seed(seed, tag, 0); }

// 64-bit FNV-1a over "zorvik-cell-v1", the seed (8 bytes, little-endian), the id's byte length (8 bytes,
// little-endian), the id's bytes and the domain word ("fit" or "forecast").
std::uint64_t stable_cell_seed(std::uint64_t seed, std::string_view cell_id, std::string_view domain);

// Stream tags: eight bytes read as a big-endian number, named after their text.
inline constexpr std::uint64_t kTagSmplInit = 0x534D504C494E4954ULL;  // "SMPLINIT": gradient-sampler start points
inline constexpr std::uint64_t kTagSmplFit = 0x534D504C5F464954ULL;   // "SMPL_FIT": gradient-sampler transitions
inline constexpr std::uint64_t kTagPriorGn = 0x5052494F525F474EULL;   // "PRIOR_GN": prior predictive of graph models
inline constexpr std::uint64_t kTagPredGen = 0x505245445F47454EULL;   // "PRED_GEN": posterior predictive of graph fits
inline constexpr std::uint64_t kTagStartPt = 0x53544152545F5054ULL;   // "START_PT": Gibbs chain start values
inline constexpr std::uint64_t kTagFitArP = 0x4649545F41525F50ULL;    // "FIT_AR_P": autoregression fits
inline constexpr std::uint64_t kTagFrcstAr = 0x46524353545F4152ULL;   // "FRCST_AR": autoregression forecasts
inline constexpr std::uint64_t kTagFitLocl = 0x4649545F4C4F434CULL;   // "FIT_LOCL": local level fits
inline constexpr std::uint64_t kTagFrcstLl = 0x46524353545F4C4CULL;   // "FRCST_LL": local level forecasts
inline constexpr std::uint64_t kTagFitHier = 0x4649545F48494552ULL;   // "FIT_HIER": hierarchical mean fits
inline constexpr std::uint64_t kTagFrcsHie = 0x465243535F484945ULL;   // "FRCS_HIE": hierarchical mean forecasts
inline constexpr std::uint64_t kTagHurdFit = 0x4855524446495401ULL;   // "HURDFIT" + byte 1: hurdle fits
inline constexpr std::uint64_t kTagHurdPre = 0x4855524450524501ULL;   // "HURDPRE" + byte 1: hurdle forecasts
inline constexpr std::uint64_t kTagRunoffF = 0x52554E4F46465F46ULL;   // "RUNOFF_F": runoff fits
inline constexpr std::uint64_t kTagFitTren = 0x4649545F5452454EULL;   // "FIT_TREN": trend fits
inline constexpr std::uint64_t kTagFrcstTr = 0x46524353545F5452ULL;   // "FRCST_TR": trend forecasts
inline constexpr std::uint64_t kTagSeasFit = 0x534541535F464954ULL;   // "SEAS_FIT": seasonal fits
inline constexpr std::uint64_t kTagSeasFcs = 0x534541535F464353ULL;   // "SEAS_FCS": seasonal forecasts
inline constexpr std::uint64_t kTagRegFit = 0x005245475F464954ULL;    // zero byte + "REG_FIT": regression fits
inline constexpr std::uint64_t kTagRegPred = 0x5245475F50524544ULL;   // "REG_PRED": regression forecasts
inline constexpr std::uint64_t kTagFitStrc = 0x4649545F53545243ULL;   // "FIT_STRC": structural fits
inline constexpr std::uint64_t kTagFrcstSt = 0x46524353545F5354ULL;   // "FRCST_ST": structural forecasts
inline constexpr std::uint64_t kTagPriorSt = 0x5052494F525F5354ULL;   // "PRIOR_ST": structural prior draws
inline constexpr std::uint64_t kTagFitDglm = 0x4649545F44474C4DULL;   // "FIT_DGLM": dynamic GLM fits
inline constexpr std::uint64_t kTagFcstDglm = 0x4643535444474C4DULL;  // "FCSTDGLM": dynamic GLM forecasts
inline constexpr std::uint64_t kTagPpfcDglm = 0x5050464344474C4DULL;  // "PPFCDGLM": dynamic GLM prior predictive paths
inline constexpr std::uint64_t kTagPrirDglm = 0x5052495244474C4DULL;  // "PRIRDGLM": dynamic GLM prior draws

}  // namespace zorvik_platform::random
