#include "qm-desktop/backend/atspi_x11_windows.hpp"

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-unicode/unicode_text.hpp"

namespace qm::desktop {

namespace {

// The two sides name one application differently: "Nautilus" and "org.gnome.Nautilus".
bool same_application(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || base::ascii_iequals(a, b)) return true;
  std::string la = unicode::lower_case(a);
  std::string lb = unicode::lower_case(b);
  return la.find(lb) != std::string::npos || lb.find(la) != std::string::npos;
}

}  // namespace

void merge_x11_windows(std::vector<WindowInfo>& list, const std::vector<WindowInfo>& x11_windows) {
  // Only the accessibility windows are candidates, not X11 windows appended on the way.
  const std::size_t accessible = list.size();
  for (const WindowInfo& x : x11_windows) {
    bool folded = false;
    for (std::size_t i = 0; i < accessible && !folded; ++i) {
      WindowInfo& entry = list[i];
      if (entry.title != x.title || !same_application(entry.app, x.app)) continue;
      entry.id = x.id;
      if (x.rect) entry.rect = x.rect;
      entry.focused = entry.focused || x.focused;
      if (!entry.pid) entry.pid = x.pid;
      entry.source = "atspi+x11";
      folded = true;
    }
    if (!folded) list.push_back(x);
  }
}

base::Result<std::vector<WindowInfo>> AtspiX11Windows::list() {
  std::vector<WindowInfo> windows;
  std::vector<std::string> errors;
  if (atspi_) {
    if (auto listed = atspi_->windows()) windows = std::move(*listed);
    else errors.push_back(listed.error());
  }
  if (x11_) merge_x11_windows(windows, x11_list_windows(*x11_));
  if (windows.empty() && !errors.empty()) return base::fail(fmt::format("{}", fmt::join(errors, "; ")));
  return windows;
}

qm::base::Result<void> AtspiX11Windows::focus(const std::string& id) {
  if (id.starts_with("x11:")) {
    if (!x11_) return base::fail("no X11 connection");
    return x11_focus_window(*x11_, id);
  }
  if (id.starts_with("atspi:")) {
    if (!atspi_) return base::fail("no accessibility bus");
    return focus_atspi_window(*atspi_, id.substr(6));
  }
  return base::fail(fmt::format("{} is not a window id from windows_list", id));
}

base::Result<std::optional<WindowInfo>> AtspiX11Windows::active() {
  if (atspi_) {
    if (auto listed = atspi_->windows())
      if (auto focused = find_focused_window(*listed)) return focused;
  }
  if (x11_) return x11_active_window(*x11_);
  return std::optional<WindowInfo>{};
}

}  // namespace qm::desktop
