/*
 * Gathers what the user is looking at (the active window's title and application, plus a
 * screenshot file when a path is given) and renders it as JSON. run_context looks for the window
 * first through the windows backend and falls back to the accessibility tree's focused window.
 * Both the window look and the capture run through answer_within, so a slow backend only costs its
 * share of time. The picture is scaled by fit_scale against a 1920-pixel edge, PNG-encoded and
 * written with mode 0600. write_context_report turns each absent field into JSON null.
 */
#include "qm-desktop/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/worker_query.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/image.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kContextMaxEdge = 1920;
// Floor for the capture's wait: a 1000ms budget still gives the capture 4000ms, while a 6000ms
// budget is used as is.
constexpr auto kLeastScreenshotWait = 4000ms;

// Whitespace-only text becomes absent, so it is written as null; other text is kept untrimmed.
std::optional<std::string> not_blank(const std::string& text) {
  if (base::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<WindowInfo> active_window(WindowsBackend& windows, AccessibilityBackend& a11y) {
  // active() nests an optional inside a Result; only a successful call that names a window is
  // used, and an error or "no active window" falls through to the accessibility list.
  if (auto active = windows.active(); active && *active) return **active;
  auto listed = a11y.windows();
  if (!listed) return std::nullopt;
  return find_focused_window(*listed);
}

bool write_screenshot(const Image& picture, const std::string& path) {
  const FitScale fit = fit_scale(picture.width, picture.height, kContextMaxEdge);
  auto png = encode_png(fit.factor == 1.0 ? picture : scale_image(picture, fit.factor));
  if (!png) return false;
  auto slash = path.rfind('/');
  // Creates the parent directories first; slash > 0 skips a bare file name and a path directly
  // under the root.
  if (slash != std::string::npos && slash > 0 && !base::create_dirs(path.substr(0, slash), 0777)) return false;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Closes explicitly so that a failing close counts as a failed write; release() stops UniqueFd
  // from closing the descriptor a second time.
  return base::write_all(fd.get(), *png).has_value() && ::close(fd.release()) == 0;
}

}  // namespace

ContextReport run_context(std::shared_ptr<WindowsBackend> windows, std::shared_ptr<AccessibilityBackend> a11y,
                          std::shared_ptr<ScreenCapture> capture, const std::optional<std::string>& screenshot_path,
                          std::chrono::milliseconds budget) {
  ContextReport report;

  // Each look runs on a thread of the bounded query group and is given up at its limit.
  auto window = base::answer_within<std::optional<WindowInfo>>(
      "qm-context-win", budget, [windows, a11y] { return active_window(*windows, *a11y); });
  // The outer value is empty when the look ran past the budget, the inner one when no window was
  // found.
  if (window && *window) {
    report.title = not_blank((*window)->title);
    report.app = not_blank((*window)->app);
  }

  if (capture && screenshot_path) {
    auto got = base::answer_within<base::Result<SharedImage>>(
        "qm-context-shot", std::max(budget, std::chrono::milliseconds(kLeastScreenshotWait)),
        [capture] { return capture->capture_shared(); });
    // Dereferences in turn the timeout result, the capture Result and the shared pointer; the path
    // is reported only after the file is fully written.
    if (got && *got && write_screenshot(***got, *screenshot_path)) report.screenshot = *screenshot_path;
  }
  return report;
}

base::Result<std::string> write_context_report(const ContextReport& report) {
  auto text = [](const std::optional<std::string>& s) -> base::Result<proto::Value> {
    if (!s) return proto::Value();
    if (!base::valid_utf8(*s)) return base::fail(std::string("not valid UTF-8"));
    return proto::Value(*s);
  };
  auto title = text(report.title), app = text(report.app), shot = text(report.screenshot);
  // One field with bad UTF-8 fails the whole report rather than nulling just that field.
  if (!title || !app || !shot) return base::fail(std::string("not valid UTF-8"));
  return proto::to_json(proto::Value(proto::Object{{"title", *title}, {"app", *app}, {"screenshot", *shot}}));
}

}  // namespace qm::desktop
