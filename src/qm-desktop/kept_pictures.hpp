#pragma once
// Pictures a capture fills again and again. A screen's picture is megabytes: a new one each time
// costs an allocation whose pages the kernel zeroes and maps one fault at a time, and so does a
// kept one after the process forks (every page is then copy-on-write until written once). A kept
// picture is handed out shared and read-only, comes back for reuse when its last holder drops it,
// and is never filled again while anyone still holds it; its pages are left out of forked children.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qm-desktop/image.hpp"

namespace qm::desktop {

// A kept picture while its taker fills it. The taker writes the pixels in place: replacing the
// buffer (a resize to another size) is a fault, as the old one was freed with its pages still
// left out of children.
class KeptPicture {
 public:
  Image& image() noexcept { return *picture_; }

 private:
  friend class KeptPictures;
  std::unique_ptr<Image> picture_;
  const std::uint8_t* buffer_ = nullptr;  // as take() left it
  std::size_t bytes_ = 0;
};

class KeptPictures {
 public:
  // At most `keep` pictures wait for reuse; one dropped beyond that is freed.
  explicit KeptPictures(std::size_t keep = 2);
  ~KeptPictures();
  KeptPictures(const KeptPictures&) = delete;
  KeptPictures& operator=(const KeptPictures&) = delete;

  // A picture no one holds, its buffer sized for width × height (contents unspecified): one that
  // came back when there is one, else a new one. The caller fills it, then shares or returns it.
  [[nodiscard]] KeptPicture take(std::uint32_t width, std::uint32_t height);
  // Hands the filled picture out read-only.
  [[nodiscard]] SharedImage share(KeptPicture picture);
  // A picture taken but not handed out (its filling failed) waits for the next take.
  void give_back(KeptPicture picture);
  // How many pictures wait for reuse now.
  std::size_t waiting() const;

  struct Shelf;

 private:
  // The taken picture, its buffer checked to be the one take() sized.
  static std::unique_ptr<Image> filled(KeptPicture taken);
  // Outlives this object while pictures are out, so a late holder's drop still finds it or frees.
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace qm::desktop
