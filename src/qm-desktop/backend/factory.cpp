#include "qm-desktop/backend/factory.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-base/files.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-desktop/backend/atspi_x11_windows.hpp"
#include "qm-desktop/backend/fake.hpp"
#include "qm-desktop/backend/portal.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/backend/x11.hpp"

namespace qm::desktop {

namespace {

// --- The steps that reach outside the process. Each is the one place its backend plugs in. ---

// The accessibility bus; its failure leaves the run without a tree, never without a desktop.
[[nodiscard]] qm::base::Result<std::shared_ptr<Atspi>> connect_accessibility(const EnvLookup& env) {
  return A11y::connect(session_bus_address(env));
}

// Capture and input of one side of the screen, with the screen part of the description.
struct ScreenSide {
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<InputBackend> input;
  std::string description;
};

// The X11 connection on the default display (DISPLAY), shared by capture, input and the
// windows backend; the screen part reads "x11 on {DISPLAY} ({width}x{height})" and the error is
// the connection's own text.
struct X11Side {
  ScreenSide screen;
  std::shared_ptr<X11> x11;
};
[[nodiscard]] qm::base::Result<X11Side> connect_x11(const std::optional<std::string>& display) {
  auto x11 = X11::connect_default(display);
  if (!x11) return base::fail(x11.error());
  X11Side side;
  side.x11 = *x11;
  side.screen.capture = std::make_shared<X11Capture>(*x11);
  side.screen.input = std::make_shared<X11Input>(*x11);
  side.screen.description = fmt::format("x11 on {} ({}x{})", display.value_or(""), (*x11)->width(), (*x11)->height());
  return side;
}

// The portal session: capture and input, waiting at most 60 s for each of the portal's answers,
// with the restore token kept in `restore_token_file`. Nothing is asked of the portal before the
// first use.
[[nodiscard]] qm::base::Result<ScreenSide> open_portal(const std::string& restore_token_file) {
  return ScreenSide{std::make_shared<PortalCapture>(60), std::make_shared<PortalInput>(restore_token_file, 60),
                    "portals (Screenshot, RemoteDesktop)"};
}

// The windows backend over whichever of the accessibility bus and the X11 connection exist.
std::shared_ptr<WindowsBackend> windows_backend(std::shared_ptr<Atspi> atspi, const std::optional<X11Side>& x11) {
  return std::make_shared<AtspiX11Windows>(std::move(atspi), x11 ? x11->x11 : nullptr);
}

// Text recognition through the tesseract program.
std::shared_ptr<OcrEngine> tesseract_ocr() { return std::make_shared<TesseractOcr>(); }

}  // namespace

[[nodiscard]] qm::base::Result<Desktop> open_desktop(BackendChoice choice, const config::Paths& paths, const EnvLookup& env) {
  if (choice == BackendChoice::fake) return fake_desktop();

  std::string session = session_type(env);
  bool use_x11 = choice == BackendChoice::x11;
  if (choice == BackendChoice::automatic) {
    if (session == "none") return base::fail(std::string(kNoGraphicalSession));
    use_x11 = session == "x11";
  }

  std::shared_ptr<AccessibilityBackend> a11y;
  std::shared_ptr<Atspi> atspi;
  if (auto connected = connect_accessibility(env)) {
    atspi = std::move(*connected);
    a11y = atspi;
  } else {
    a11y = std::make_shared<NoAccessibility>(connected.error());
  }

  // The portal needs no X11 connection; with one, the window list also has the X11 side.
  std::optional<std::string> display = env_nonempty(env, "DISPLAY");
  std::optional<X11Side> x11;
  if (display || use_x11) {
    auto connected = connect_x11(display);
    if (connected) x11 = std::move(*connected);
    else if (use_x11) return base::fail(connected.error());
  }

  ScreenSide screen;
  if (use_x11) {
    screen = x11->screen;
  } else {
    auto portal = open_portal(base::join_path(paths.private_dir(), kRestoreTokenFile));
    if (!portal) return base::fail(portal.error());
    screen = std::move(*portal);
  }

  Desktop desktop;
  desktop.capture = std::move(screen.capture);
  desktop.input = std::move(screen.input);
  desktop.windows = windows_backend(atspi, x11);
  desktop.a11y = std::move(a11y);
  desktop.ocr = tesseract_ocr();
  desktop.speech = std::make_shared<CommandSpeech>();
  desktop.a11y_setting = std::make_shared<Gsettings>();
  desktop.description = fmt::format("{}; accessibility: {}", screen.description, atspi ? "AT-SPI" : "none");
  desktop.is_fake = false;
  return desktop;
}

}  // namespace qm::desktop
