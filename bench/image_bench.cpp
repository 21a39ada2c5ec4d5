// A 3840x2160 screenshot-like picture scaled to 1920x1080 and written as PNG, beside ImageMagick
// doing the same to the same pixels in the same run, at matched settings: an area-averaging (box)
// filter, RGB output without alpha or extra chunks, deflate level 1 with adaptive row filters, one
// thread. ImageMagick runs both as its command (`convert ... png:-`) and, where Magick++ is
// installed, in-process. Each repetition is one conversion; the p95 of each and their ratios are
// printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef QM_BENCH_MAGICKXX
#include <Magick++.h>
#endif

#include "qm-desktop/image.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

using qm::desktop::Image;

constexpr std::uint32_t kW = 3840, kH = 2160;

// Flat panels, window frames, rows of small glyph-like marks and one photo-like noisy area: the
// mix a desktop screenshot has.
Image screenshot_like() {
  Image image = qm::desktop::filled_image(kW, kH, 0x00302820);
  std::uint32_t seed = 12345;
  auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  auto rect = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
    for (std::uint32_t y = y0; y < std::min(y1, kH); ++y)
      for (std::uint32_t x = x0; x < std::min(x1, kW); ++x) {
        auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
      }
  };
  rect(0, 0, kW, 60, 40, 40, 46);  // top bar
  rect(200, 160, 2000, 1900, 250, 250, 250);
  rect(200, 160, 2000, 220, 220, 222, 226);
  rect(2100, 300, 3700, 2000, 30, 30, 30);
  // Text: short runs of dark or light marks on the windows.
  for (std::uint32_t line = 0; line < 80; ++line)
    for (std::uint32_t word = 0; word < 40; ++word) {
      std::uint32_t y = 260 + line * 20, x = 240 + word * 42;
      if (rnd() % 5 == 0) continue;
      for (std::uint32_t gy = 0; gy < 12; ++gy)
        for (std::uint32_t gx = 0; gx < 36; ++gx)
          if (rnd() % 3 == 0) rect(x + gx, y + gy, x + gx + 1, y + gy + 1, 20, 20, 20);
      std::uint32_t cx = 2140 + word * 38, cy = 340 + line * 20;
      if (cx < 3660 && rnd() % 2)
        for (std::uint32_t gx = 0; gx < 30; gx += 2) rect(cx + gx, cy, cx + gx + 1, cy + 11, 180, 220, 140);
    }
  // A photo: smooth colour with noise.
  for (std::uint32_t y = 1000; y < 1800; ++y)
    for (std::uint32_t x = 2300; x < 3500; ++x) {
      auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
      p[0] = static_cast<std::uint8_t>((x / 8 + rnd() % 12) & 0xff);
      p[1] = static_cast<std::uint8_t>((y / 6 + rnd() % 12) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x + y) / 10 + rnd() % 12) & 0xff);
    }
  return image;
}

const Image& picture() {
  static const Image image = screenshot_like();
  return image;
}

std::vector<double> ours_ms, magick_ms, library_ms;

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_ScaleAndEncode(benchmark::State& state) {
  const Image& image = picture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto fit = qm::desktop::fit_scale(image.width, image.height, 1920);
    Image small = qm::desktop::scale_image(image, fit.factor);
    auto png = qm::desktop::encode_png(small);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!png) state.SkipWithError(png.error().c_str());
    else bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

// convert reads the same pixels as raw RGBA (so its time holds no PNG decoding) and writes the
// PNG to a pipe that is read to the end.
void BM_ImageMagick(benchmark::State& state) {
  static const std::string raw = [] {
    std::string path = std::filesystem::temp_directory_path() / ("qm-bench-" + std::to_string(getpid()) + ".rgba");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(picture().pixels.data()),
                                                static_cast<std::streamsize>(picture().pixels.size()));
    std::atexit([] { std::filesystem::remove(std::filesystem::temp_directory_path() / ("qm-bench-" + std::to_string(getpid()) + ".rgba")); });
    return path;
  }();
  std::vector<std::string> argv = {"/usr/bin/convert", "-limit", "thread", "1", "-size", "3840x2160", "-depth", "8",
                                   "rgba:" + raw, "-filter", "Box", "-resize", "1920x1080", "-strip",
                                   "-define", "png:compression-level=1", "-define", "png:compression-filter=5",
                                   "png24:-"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return state.SkipWithError("cannot start /usr/bin/convert (Debian's imagemagick)");
    }
    char buf[65536];
    bytes = 0;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) bytes += static_cast<std::size_t>(n);
      else if (errno != EINTR) break;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    magick_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("convert failed");
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

#ifdef QM_BENCH_MAGICKXX
// The same through ImageMagick's own library: pixels in from memory, the PNG out to memory.
void BM_ImageMagickLibrary(benchmark::State& state) {
  const Image& image = picture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Magick::Image img(image.width, image.height, "RGBA", Magick::CharPixel, image.pixels.data());
    img.filterType(Magick::BoxFilter);
    img.resize(Magick::Geometry(1920, 1080));
    img.strip();
    img.defineValue("png", "compression-level", "1");
    img.defineValue("png", "compression-filter", "5");
    img.magick("PNG24");
    Magick::Blob blob;
    img.write(&blob);
    library_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = blob.length();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ImageMagickLibrary)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(qm::bench::smoke_or(15, 1))->ReportAggregatesOnly(true);
#endif

BENCHMARK(BM_ScaleAndEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(qm::bench::smoke_or(40, 1))->ReportAggregatesOnly(true);
BENCHMARK(BM_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(qm::bench::smoke_or(15, 1))->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
#ifdef QM_BENCH_MAGICKXX
  Magick::InitializeMagick(*argv);
  Magick::ResourceLimits::thread(1);
#endif
  benchmark::Initialize(&argc, argv);
  picture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = p95(ours_ms), magick = p95(magick_ms);
  std::printf("3840x2160 -> 1920x1080 PNG: p95 %.1f ms (%zu runs); convert p95 %.1f ms (%zu runs); %.1fx faster\n",
              ours, ours_ms.size(), magick, magick_ms.size(), ours > 0 ? magick / ours : 0.0);
  if (!library_ms.empty()) {
    double library = p95(library_ms);
    std::printf("  ImageMagick's library in-process: p95 %.1f ms (%zu runs); %.1fx faster\n", library,
                library_ms.size(), ours > 0 ? library / ours : 0.0);
  }
  return 0;
}
