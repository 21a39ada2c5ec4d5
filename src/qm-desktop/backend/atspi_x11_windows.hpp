#pragma once
// The windows backend of a real desktop: the windows the accessibility bus knows, joined with
// the X11 server's, and focus requests sent to whichever side a window id belongs to. Either
// side may be missing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-desktop/backend/atspi.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

// Folds each X11 window into the first accessibility window of `list` with the same title and
// an agreeing application name; the others are appended in their order.
void merge_x11_windows(std::vector<WindowInfo>& list, const std::vector<WindowInfo>& x11_windows);

class AtspiX11Windows final : public WindowsBackend {
 public:
  AtspiX11Windows(std::shared_ptr<Atspi> atspi, std::shared_ptr<X11> x11) : atspi_(std::move(atspi)), x11_(std::move(x11)) {}
  std::string name() const override { return "atspi + x11"; }
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> list() override;
  qm::base::Result<void> focus(const std::string& id) override;
  // Never fails: a failing accessibility side falls back to the X11 side.
  [[nodiscard]] qm::base::Result<std::optional<WindowInfo>> active() override;

 private:
  std::shared_ptr<Atspi> atspi_;
  std::shared_ptr<X11> x11_;
};

}  // namespace qm::desktop
