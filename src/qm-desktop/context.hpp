#pragma once
// `qm-desktop context`: the active window's title and application and, when asked, a screenshot
// file, each waited for only as long as its time allows.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/result.hpp"
#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

struct ContextReport {
  std::optional<std::string> title;
  std::optional<std::string> app;
  std::optional<std::string> screenshot;  // the path as given, once written
  bool operator==(const ContextReport&) const = default;
};

// Never fails: what is not had in time is null. The workers are detached and may outlive the call.
ContextReport run_context(std::shared_ptr<WindowsBackend> windows, std::shared_ptr<AccessibilityBackend> a11y,
                          std::shared_ptr<ScreenCapture> capture, const std::optional<std::string>& screenshot_path,
                          std::chrono::milliseconds budget);

// {"title":…,"app":…,"screenshot":…} in compact JSON; fails when a text is not valid UTF-8.
[[nodiscard]] base::Result<std::string> write_context_report(const ContextReport& report);

}  // namespace qm::desktop
