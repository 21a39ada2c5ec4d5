#include "qm-desktop/kept_pictures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/subprocess.hpp"

namespace qm::desktop {
namespace {

KeptPicture filled(KeptPictures& kept, std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  auto picture = kept.take(w, h);
  std::fill(picture.image().pixels.begin(), picture.image().pixels.end(), value);
  return picture;
}

bool all_of_value(const Image& picture, std::uint8_t value) {
  return std::all_of(picture.pixels.begin(), picture.pixels.end(), [&](std::uint8_t b) { return b == value; });
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A child forked and exec'd the way this program starts every child.
void run_a_child() {
  qm::base::RunSpec job;
  job.spawn.argv = {"true"};
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(30));
  auto result = qm::base::run(job);
  ASSERT_TRUE(result && result->status.success());
}

// Whether a mapping covering any whole page of [data, data + size) is left out of forked children
// ("dc" among its VmFlags).
bool kept_from_children(const void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t lo = 0, hi = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (auto dash = line.find('-'); dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
      lo = std::stoull(line.substr(0, dash), nullptr, 16);
      hi = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
    } else if (line.starts_with("VmFlags:") && lo < end && hi > first) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;)
        if (flag == "dc") return true;
    }
  }
  return false;
}

TEST(KeptPictures, AHeldPictureIsNeverFilledAgain) {
  KeptPictures kept(2);
  SharedImage first = kept.share(filled(kept, 64, 48, 0x11));
  ASSERT_EQ(first->pixels.size(), 64u * 48u * 4u);
  EXPECT_EQ(first->width, 64u);
  // While the first is held, the next take is another buffer: filling it leaves the first as it was.
  auto next = filled(kept, 64, 48, 0x22);
  EXPECT_NE(next.image().pixels.data(), first->pixels.data());
  SharedImage second = kept.share(std::move(next));
  EXPECT_TRUE(all_of_value(*first, 0x11));

  // A copy of the handle holds it as well; once every holder let go, its buffer is reused.
  const std::uint8_t* first_buffer = first->pixels.data();
  SharedImage reader = first;
  first.reset();
  auto third = kept.take(64, 48);
  EXPECT_NE(third.image().pixels.data(), first_buffer);
  EXPECT_TRUE(all_of_value(*reader, 0x11));
  kept.give_back(std::move(third));
  reader.reset();
  EXPECT_EQ(kept.waiting(), 2u);
  // Taken back last-in first: the one dropped last.
  auto reused = kept.take(64, 48);
  EXPECT_EQ(reused.image().pixels.data(), first_buffer);

  // No more than `keep` wait: a third picture dropped is freed.
  second.reset();
  SharedImage extra = kept.share(std::move(reused));
  SharedImage more = kept.share(filled(kept, 64, 48, 0x33));
  SharedImage most = kept.share(filled(kept, 64, 48, 0x44));
  extra.reset();
  more.reset();
  most.reset();
  EXPECT_EQ(kept.waiting(), 2u);

  // Another size: the buffer is fitted.
  auto wide = kept.take(100, 10);
  EXPECT_EQ(wide.image().pixels.size(), 100u * 10u * 4u);
  EXPECT_EQ(wide.image().height, 10u);
}

TEST(KeptPictures, APictureHeldPastItsShelfIsFreedByItsLastHolder) {
  SharedImage survivor;
  {
    KeptPictures kept(2);
    survivor = kept.share(filled(kept, 32, 32, 0x5a));
    SharedImage dropped = kept.share(filled(kept, 32, 32, 0x5b));
  }
  EXPECT_TRUE(all_of_value(*survivor, 0x5a));
  survivor.reset();  // a use after free here shows under the sanitizers
}

// Threads take, fill with a value of their own, share and hold pictures while the others do the
// same: a picture handed to two at once would show another thread's value.
TEST(KeptPictures, ThreadsNeverShareAPictureBeingFilled) {
  KeptPictures kept(3);
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<SharedImage, std::uint8_t>> held;
      for (int round = 0; round < kRounds; ++round) {
        const auto value = static_cast<std::uint8_t>(t * 60 + round % 50 + 1);
        held.emplace_back(kept.share(filled(kept, 40, 30, value)), value);
        if (held.size() > 2) {
          if (!all_of_value(*held.front().first, held.front().second)) ++wrong[static_cast<std::size_t>(t)];
          held.erase(held.begin());
        }
      }
      for (auto& [picture, value] : held)
        if (!all_of_value(*picture, value)) ++wrong[static_cast<std::size_t>(t)];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_LE(kept.waiting(), 3u);
}

// After this program forks a child, a plain buffer's pages are copy-on-write: writing it again
// faults once a page. A kept picture's pages were left out of the child, so refilling it does not.
TEST(KeptPictures, AForkedChildCostsTheNextFillNoFaultPerPage) {
  constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
  const long pages = static_cast<long>(std::size_t{kWidth} * kHeight * 4 / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));

  std::vector<std::uint8_t> plain(std::size_t{kWidth} * kHeight * 4, 1);
  KeptPictures kept(2);
  kept.share(filled(kept, kWidth, kHeight, 1)).reset();
  ASSERT_EQ(kept.waiting(), 1u);
  ASSERT_NO_FATAL_FAILURE(run_a_child());

  long before = minor_faults();
  std::fill(plain.begin(), plain.end(), 2);
  const long plain_faults = minor_faults() - before;
  EXPECT_GT(plain_faults, pages / 2) << "the fork made no page copy-on-write: this check proves nothing here";

  before = minor_faults();
  auto picture = filled(kept, kWidth, kHeight, 2);
  const long kept_faults = minor_faults() - before;
  EXPECT_LT(kept_faults, pages / 4);
  EXPECT_TRUE(all_of_value(picture.image(), 2));
}

// A kept buffer's pages stay out of children from its sizing until it is resized or freed; then
// they come back first, or memory the allocator hands out next would be missing in children.
TEST(KeptPictures, PagesAreLeftOutOfChildrenOnlyWhileKept) {
  auto kept = std::make_unique<KeptPictures>(1);
  auto picture = filled(*kept, 1024, 256, 7);
  const std::uint8_t* data = picture.image().pixels.data();
  const std::size_t size = picture.image().pixels.size();
  EXPECT_TRUE(kept_from_children(data, size));
  SharedImage shared = kept->share(std::move(picture));
  shared.reset();
  EXPECT_TRUE(kept_from_children(data, size)) << "waiting for reuse";
  picture = kept->take(1024, 256);
  ASSERT_EQ(picture.image().pixels.data(), data);
  kept->give_back(std::move(picture));
  EXPECT_TRUE(kept_from_children(data, size));

  // Refitted to another size: the old buffer got its pages back before it was freed.
  picture = kept->take(2048, 256);
  ASSERT_NE(picture.image().pixels.data(), data);
  EXPECT_FALSE(kept_from_children(data, size));
  EXPECT_TRUE(kept_from_children(picture.image().pixels.data(), picture.image().pixels.size()));

  // Freed because the shelf is full, and because the shelf is gone.
  SharedImage waits = kept->share(kept->take(2048, 256));
  SharedImage freed = kept->share(std::move(picture));
  const std::uint8_t* waiting_data = waits->pixels.data();
  const std::uint8_t* freed_data = freed->pixels.data();
  const std::size_t wide = freed->pixels.size();
  waits.reset();
  freed.reset();
  EXPECT_FALSE(kept_from_children(freed_data, wide));
  EXPECT_TRUE(kept_from_children(waiting_data, wide));
  kept.reset();
  EXPECT_FALSE(kept_from_children(waiting_data, wide));
}

TEST(KeptPicturesDeathTest, ABufferReplacedWhileFilledAborts) {
  KeptPictures kept(1);
  auto picture = kept.take(16, 16);
  EXPECT_DEATH(
      {
        picture.image().pixels.resize(32 * 16 * 4);
        (void)kept.share(std::move(picture));
      },
      "a kept picture's buffer was replaced while it was filled");
}

}  // namespace
}  // namespace qm::desktop
