// Chat text over long and hostile input: render_telegram_html and split_chat_text at 1x, 4x and
// 16x of a 12,000-character answer and of 1 MiB of adversarial text (lone backticks, long "**"
// runs, unclosed fences), against sed's three HTML escapes over the same file in the same run.
// Time per byte may grow at most 1.3x from one size to the next, and each operation stays within
// 5x of sed. Prints one line per measurement and "FAIL" lines for what is out of bounds.
// Usage: qm_chat_text_bench [DIR]   (DIR: where the input files go; a temporary one otherwise)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string answer(std::size_t chars) {
  const std::string para =
      "Here is what I found in **the shop's** logs: the `checkout` step fails when the cart is empty.\n"
      "```python\nif not cart:\n    raise EmptyCart(\"<none>\")\n```\nI fixed it & ran the tests; all pass.\n\n";
  std::string out;
  while (out.size() < chars) out += para;
  out.resize(chars);
  return out;
}

std::string adversarial(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += std::string(100000, '`');
    out += '\n';
    for (int i = 0; i < 20000; ++i) out += "** ";
    out += "\n```lang\n<&>\n";
    out += std::string(50000, '*');
    out += "\n";
  }
  out.resize(bytes);
  return out;
}

double best_secs(const std::function<void()>& run, int tries = qm::bench::rounds_of(9)) {
  double best = 1e300;
  for (int i = 0; i < tries; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double sed_secs(const std::string& file) {
  return best_secs([&] {
    qm::base::RunSpec job;
    job.spawn.argv = {"sed", "s/&/\\&amp;/g; s/</\\&lt;/g; s/>/\\&gt;/g", file};
    job.output_limit = 1u << 30;
    job.deadline = qm::base::Deadline::after(std::chrono::minutes(5));
    auto ran = qm::base::run(job);
    if (!ran || !ran->status.success()) std::fprintf(stderr, "sed failed\n");
  });
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm_chat_text_bench";
  fs::create_directories(dir);
  int failures = 0;
  struct Input {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::size_t base;
  };
  const Input inputs[] = {{"answer", answer, 12000}, {"adversarial", adversarial, 1u << 20}};
  for (const auto& input : inputs) {
    double last_render = 0, last_split = 0;
    for (std::size_t times : {1u, 4u, 16u}) {
      const std::string text = input.make(input.base * times);
      const fs::path file = dir / fmt::format("{}-{}x.txt", input.name, times);
      std::ofstream(file, std::ios::binary) << text;
      std::size_t sink = 0;
      const double render = best_secs([&] { sink += qm::hub::render_telegram_html(text).size(); });
      const double split = best_secs([&] { sink += qm::hub::split_chat_text(text, 4096).size(); });
      const double sed = sed_secs(file.string());
      const double bytes = static_cast<double>(text.size());
      fmt::print("{} {}x ({} bytes): render {:.3f} ms ({:.2f} ns/byte), split {:.3f} ms ({:.2f} ns/byte), sed {:.3f} ms [{}]\n",
                 input.name, times, text.size(), render * 1e3, render / bytes * 1e9, split * 1e3, split / bytes * 1e9,
                 sed * 1e3, sink % 10);
      auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        // The short form only says so: every bound here is one of time.
        if (qm::bench::smoke()) {
          fmt::print("missed (short form, not counted): {} {}x: {}\n", input.name, times, what);
          return;
        }
        fmt::print("FAIL {} {}x: {}\n", input.name, times, what);
        ++failures;
      };
      check(render <= 5 * sed, "render slower than 5x sed");
      check(split <= 5 * sed, "split slower than 5x sed");
      if (last_render > 0) {
        check(render / bytes <= 1.3 * last_render, "render per byte grew more than 1.3x");
        check(split / bytes <= 1.3 * last_split, "split per byte grew more than 1.3x");
      }
      last_render = render / bytes;
      last_split = split / bytes;
    }
  }
  return failures == 0 ? 0 : 1;
}
