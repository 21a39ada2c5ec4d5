#pragma once
// Chooses, once per run, what answers each of the seven desktop interfaces: the fake desktop, or
// the real session's X11 or portal side with the accessibility bus, the windows backend and the
// outside programs.

#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-desktop/desktop.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

// The --backend value; "wayland" reads as portal.
enum class BackendChoice { automatic, x11, portal, fake };

inline constexpr std::string_view kNoGraphicalSession = "no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set";

// The desktop of this run, or the text that says why there is none. The fake desktop touches
// nothing outside the process: `env` is not read, nothing is connected and no program runs.
[[nodiscard]] qm::base::Result<Desktop> open_desktop(BackendChoice choice, const config::Paths& paths,
                                                     const EnvLookup& env);

}  // namespace qm::desktop
