#pragma once
// Side-by-side comparisons of ours against a peer: the two run in alternating order (A B A B ...)
// for at least five rounds, each round's ratio ours/peer is kept, and the summary gives the
// minimum, median and maximum ratio with the machine's 1-minute load, so that a busy moment
// falls on both sides alike and shows in the figures.
// With QM_BENCH_SMOKE set (CI), every benchmark runs once in a short form: one round, small counts,
// and only a run that cannot complete fails, never a goal missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::bench {

inline bool smoke() {
  static const bool on = std::getenv("QM_BENCH_SMOKE") != nullptr;
  return on;
}

// `n` rounds, or one in the short form.
inline int rounds_of(int n) { return smoke() ? 1 : n; }

// `n`, or `short_n` in the short form.
template <typename T>
T smoke_or(T n, T short_n) {
  return smoke() ? short_n : n;
}

struct Ratios {
  double min = 0, median = 0, max = 0;
  double ours_ms = 0, peer_ms = 0;  // medians of each side
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double load_1min() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// Each side times itself (milliseconds, negative on failure); `ours` runs first in even rounds,
// the peer in odd ones. Nothing when a side failed.
inline std::optional<Ratios> compare_rounds(int rounds, const std::function<double()>& ours,
                                            const std::function<double()>& peer) {
  rounds = smoke() ? 1 : std::max(rounds, 5);
  std::vector<double> a, b, r;
  for (int i = 0; i < rounds; ++i) {
    double x = 0, y = 0;
    if (i % 2 == 0) {
      x = ours();
      y = peer();
    } else {
      y = peer();
      x = ours();
    }
    if (x < 0 || y <= 0) return std::nullopt;
    a.push_back(x);
    b.push_back(y);
    r.push_back(x / y);
  }
  Ratios out;
  out.min = *std::min_element(r.begin(), r.end());
  out.max = *std::max_element(r.begin(), r.end());
  out.median = median_of(r);
  out.ours_ms = median_of(a);
  out.peer_ms = median_of(b);
  return out;
}

inline void print_ratios(const std::string& what, int rounds, const Ratios& r, const std::string& goal) {
  std::printf("%s, %d alternating rounds (load %.2f):\n", what.c_str(), smoke() ? 1 : std::max(rounds, 5),
              load_1min());
  std::printf("  ours %.2f ms, peer %.2f ms (medians); ratio min / median / max %.2f / %.2f / %.2f (goal %s)\n",
              r.ours_ms, r.peer_ms, r.min, r.median, r.max, goal.c_str());
}

}  // namespace qm::bench
