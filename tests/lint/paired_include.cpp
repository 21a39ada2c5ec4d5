// Read by scripts/lint's test only (never built). std::string reaches this file only through
// <sstream>, which it does not use itself: removing <sstream> needs <string> in its place. <map> is
// not used at all. fmt's names live in <fmt/core.h>, for which <fmt/format.h> stands.
#include <sstream>
#include <map>
#include <fmt/format.h>

std::string paired() { return fmt::format("{}", 1); }
