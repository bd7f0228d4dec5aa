#include "core/sampling/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace pg = zorvik_core::progress;

namespace {

// Renders into a temporary file and returns what was written.
template <class F>
std::string capture(F&& render) {
  std::FILE* f = std::tmpfile();
  render(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string repeat(const char* s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace

TEST(ProgressFormat, DurationsAndRates) {
  const struct {
    double x;
    const char* text;
  } times[] = {{0, "0s"},        {59, "59s"},     {59.4, "59s"},     {59.6, "60s"},         {60, "1:00"},
               {125.7, "2:05"}, {3599, "59:59"}, {3600, "1h00m"},   {3725, "1h02m"},       {NAN, "0h00m"},
               {INFINITY, "18446744073709551615h00m"}};
  for (const auto& c : times) EXPECT_EQ(pg::fmt_time(c.x), c.text) << c.x;
  const struct {
    double r;
    const char* text;
  } rates[] = {{1234.5, "1.2k/s"}, {1000, "1.0k/s"}, {999.96, "1000.0/s"}, {12.34, "12.3/s"}, {1, "1.0/s"},
               {0.5, "0.50/s"},    {0.004, "0.00/s"}, {0, "-.--/s"},       {-3, "-.--/s"},    {NAN, "-.--/s"}};
  for (const auto& c : rates) EXPECT_EQ(pg::fmt_speed(c.r), c.text) << c.r;
}

TEST(ProgressRender, TerminalAndPlainLines) {
  // Created just now: elapsed < 0.1 s, so the rate is 0 and the remaining time 0s.
  pg::ProgressState s(100, 4, 20, 5, 32);
  s.done = 5;
  s.divergences = 2;
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_tty(s, f); }),
            "\rSampling 4ch ━" + repeat("╌", 19) + "   5% 5/100 | 2 div | -.--/s | ~0s\x1b[K");
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_plain(s, f); }),
            "Sampling: 5/100 (5%) | 2 div | -.--/s | ~0s remaining\n");

  // Done counts past the total (never in practice) cap the bar and the percentage.
  s.done = 250;
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_tty(s, f); }),
            "\rSampling 4ch " + repeat("━", 20) + " 100% 250/100 | 2 div | -.--/s | ~0s\x1b[K");

  s.done = 100;
  s.finished = true;
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_tty(s, f); }),
            "\rSampling 4ch " + repeat("━", 20) + " 100% 100/100 | 2 div | 0s\x1b[K\n");
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_plain(s, f); }), "Sampling done: 100/100 | 2 div | elapsed 0s\n");

  // A batch of zero cells.
  pg::ProgressState empty(0, 0, 10, 10, 1);
  EXPECT_EQ(capture([&](std::FILE* f) { pg::render_tty(empty, f); }),
            "\rSampling 0ch " + repeat("╌", 20) + "   0% 0/0 | 0 div | -.--/s | ~0s\x1b[K");
}

TEST(ProgressRender, RateAndRemainingAfterSomeTime) {
  pg::ProgressState s(1000, 2, 400, 100, 8);
  s.start = pg::Clock::now() - std::chrono::seconds(10);
  s.done = 250;  // 25 per second, 750 left: 30 s
  const std::string line = capture([&](std::FILE* f) { pg::render_plain(s, f); });
  EXPECT_EQ(line, "Sampling: 250/1000 (25%) | 0 div | 25.0/s | ~30s remaining\n");
}

TEST(ProgressPacing, PlainLinesEveryTenPointsOrTenSeconds) {
  const auto t0 = pg::Clock::now();
  pg::PlainLinePacer pacer(t0);
  EXPECT_FALSE(pacer.due(3, 100, t0 + std::chrono::milliseconds(500)));
  // A jump from 3 % to 27 % writes one line and sets the next threshold at 30 %.
  EXPECT_TRUE(pacer.due(27, 100, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(pacer.threshold_base(), 20u);
  EXPECT_FALSE(pacer.due(29, 100, t0 + std::chrono::seconds(2)));
  EXPECT_TRUE(pacer.due(30, 100, t0 + std::chrono::seconds(3)));
  // Ten seconds without progress also write a line.
  EXPECT_FALSE(pacer.due(31, 100, t0 + std::chrono::milliseconds(12999)));
  EXPECT_TRUE(pacer.due(31, 100, t0 + std::chrono::seconds(13)));
  // total = 0 never counts as progress.
  pg::PlainLinePacer idle(t0);
  EXPECT_FALSE(idle.due(5, 0, t0 + std::chrono::seconds(1)));
}

TEST(ProgressGuard, QuickNonTerminalRunWritesOnlyTheFinalLine) {
  auto state = std::make_shared<pg::ProgressState>(40, 2, 10, 10, 1);
  testing::internal::CaptureStderr();
  {
    auto guard = pg::ProgressGuard::spawn(state);
    EXPECT_TRUE(guard.has_thread());
    state->done += 40;
    state->divergences += 1;
  }  // released here: final line, thread joined without waiting out the 500 ms pause
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Sampling done: 40/40 | 1 div | elapsed 0s\n");
  EXPECT_TRUE(state->finished.load());
  EXPECT_EQ(state.use_count(), 1);  // the thread let its reference go
}

TEST(ProgressGuard, TerminalDisplayRedrawsAndEndsWithANewline) {
  auto state = std::make_shared<pg::ProgressState>(10, 1, 5, 5, 1);
  const std::string out = capture([&](std::FILE* f) {
    auto guard = pg::ProgressGuard::spawn_on(state, f, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state->done = 10;
    guard.stop();
    guard.stop();  // idempotent
  });
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), '\r');
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_GE(std::count(out.begin(), out.end(), '\r'), 3);  // first draw, at least one redraw, final line
  EXPECT_NE(out.find("10/10 | 0 div | 0s\x1b[K\n"), std::string::npos);
}

TEST(ProgressState, WorkPerIteration) {
  EXPECT_EQ(pg::work_per_iteration(true, 15, 10), 15u);
  EXPECT_EQ(pg::work_per_iteration(false, 15, 10), 32u);
  EXPECT_EQ(pg::work_per_iteration(false, 15, 1), 1u);
  EXPECT_EQ(pg::work_per_iteration(false, 15, 63), 1u << 31);
}
