#include "qm-desktop/kept_pictures.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "qm-base/lock_order.hpp"

namespace qm::desktop {

namespace {

// Whether a forked child gets the pages wholly inside the picture's buffer (the partial pages at
// its ends may hold other allocations and keep the ordinary rule). A child of this program only
// execs, so it never reads them, and leaving them out spares the parent a copy-on-write fault per
// page on the next capture. A buffer keeps them out from its sizing until just before it is freed
// or resized: memory the allocator hands out later must be whole in children.
void inherit_pages(const Image& picture, bool inherited) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(picture.pixels.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + picture.pixels.size()) / page * page;
  // A refusal only costs the faults again.
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, inherited ? MADV_DOFORK : MADV_DONTFORK);
}

void free_picture(std::unique_ptr<Image> picture) noexcept {
  if (picture) inherit_pages(*picture, true);
}

}  // namespace

// Pictures that no one holds, waiting for the next take; their pages stay out of children.
struct KeptPictures::Shelf {
  explicit Shelf(std::size_t most) : keep(most) {}
  ~Shelf() {
    for (auto& picture : waiting) free_picture(std::move(picture));
  }

  // Nothing when it was kept; the picture back when the shelf is full.
  std::unique_ptr<Image> put(std::unique_ptr<Image> picture) {
    base::OrderedLock lock(mu);
    if (waiting.size() >= keep) return picture;
    waiting.push_back(std::move(picture));
    return nullptr;
  }

  const std::size_t keep;
  mutable base::OrderedMutex mu{base::LockRank::desktop_kept_pictures, "kept pictures"};
  std::vector<std::unique_ptr<Image>> waiting QM_GUARDED_BY(mu);
};

namespace {

// The last holder's drop: the picture goes back on its shelf, or is freed when the shelf is full
// or gone. The shelf's lock orders this drop before the next take's writes.
struct ReturnToShelf {
  std::weak_ptr<KeptPictures::Shelf> shelf;
  void operator()(const Image* shared) const noexcept {
    // Made writable by take() and only handed out as const.
    std::unique_ptr<Image> picture(const_cast<Image*>(shared));
    if (auto open = shelf.lock()) picture = open->put(std::move(picture));
    free_picture(std::move(picture));
  }
};

}  // namespace

KeptPictures::KeptPictures(std::size_t keep) : shelf_(std::make_shared<Shelf>(keep)) {}

KeptPictures::~KeptPictures() = default;

KeptPicture KeptPictures::take(std::uint32_t width, std::uint32_t height) {
  KeptPicture taken;
  {
    base::OrderedLock lock(shelf_->mu);
    if (!shelf_->waiting.empty()) {
      taken.picture_ = std::move(shelf_->waiting.back());
      shelf_->waiting.pop_back();
    }
  }
  if (!taken.picture_) taken.picture_ = std::make_unique<Image>();
  Image& picture = *taken.picture_;
  const std::size_t bytes = image_byte_size(width, height);
  if (picture.pixels.size() != bytes) {
    inherit_pages(picture, true);
    picture.pixels.resize(bytes);
    inherit_pages(picture, false);
  }
  picture.width = width;
  picture.height = height;
  taken.buffer_ = picture.pixels.data();
  taken.bytes_ = picture.pixels.size();
  return taken;
}

std::unique_ptr<Image> KeptPictures::filled(KeptPicture taken) {
  const Image& picture = *taken.picture_;
  if (picture.pixels.data() != taken.buffer_ || picture.pixels.size() != taken.bytes_) {
    std::fprintf(stderr, "qm-desktop: a kept picture's buffer was replaced while it was filled\n");
    std::abort();
  }
  return std::move(taken.picture_);
}

SharedImage KeptPictures::share(KeptPicture taken) {
  return SharedImage(filled(std::move(taken)).release(), ReturnToShelf{shelf_});
}

void KeptPictures::give_back(KeptPicture taken) { free_picture(shelf_->put(filled(std::move(taken)))); }

std::size_t KeptPictures::waiting() const {
  base::OrderedLock lock(shelf_->mu);
  return shelf_->waiting.size();
}

}  // namespace qm::desktop
