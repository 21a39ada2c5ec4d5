// Must not compile under the clang thread-safety check: the X11 keymap read without its lock, as
// a reload that skipped it would. The check that reads this file passes only when clang names
// that read.
#include "qm-desktop/backend/x11.hpp"

namespace qm::desktop {

void x11_reload_keymap(X11& x11) { (void)x11.keysyms_.size(); }  // planted: no lock held

}  // namespace qm::desktop
