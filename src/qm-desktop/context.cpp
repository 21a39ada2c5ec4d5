#include "qm-desktop/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "qm-base/channel.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/thread.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/image.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kContextMaxEdge = 1920;
constexpr auto kLeastScreenshotWait = 4000ms;

std::optional<std::string> not_blank(const std::string& text) {
  if (base::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<WindowInfo> active_window(WindowsBackend& windows, AccessibilityBackend& a11y) {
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
  if (slash != std::string::npos && slash > 0 && !base::create_dirs(path.substr(0, slash), 0777)) return false;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  return base::write_all(fd.get(), *png).has_value() && ::close(fd.release()) == 0;
}

}  // namespace

ContextReport run_context(std::shared_ptr<WindowsBackend> windows, std::shared_ptr<AccessibilityBackend> a11y,
                          std::shared_ptr<ScreenCapture> capture, const std::optional<std::string>& screenshot_path,
                          std::chrono::milliseconds budget) {
  ContextReport report;

  auto window_channel = std::make_shared<base::Channel<std::optional<WindowInfo>>>(1);
  const bool window_started =
      base::start_detached_thread("qm-context-win", 0, [windows, a11y, window_channel] {
        window_channel->try_send(active_window(*windows, *a11y));
      }) == 0;
  if (window_started) {
    if (auto got = window_channel->receive(base::Deadline::after(budget)); got && *got) {
      report.title = not_blank((*got)->title);
      report.app = not_blank((*got)->app);
    }
  }

  if (capture && screenshot_path) {
    auto shot_channel = std::make_shared<base::Channel<base::Result<Image>>>(1);
    const bool shot_started = base::start_detached_thread("qm-context-shot", 0, [capture, shot_channel] {
                                shot_channel->try_send(capture->capture());
                              }) == 0;
    if (shot_started) {
      auto got = shot_channel->receive(base::Deadline::after(std::max(budget, std::chrono::milliseconds(kLeastScreenshotWait))));
      if (got && *got && write_screenshot(**got, *screenshot_path)) report.screenshot = *screenshot_path;
    }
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
  if (!title || !app || !shot) return base::fail(std::string("not valid UTF-8"));
  return proto::to_json(proto::Value(proto::Object{{"title", *title}, {"app", *app}, {"screenshot", *shot}}));
}

}  // namespace qm::desktop
