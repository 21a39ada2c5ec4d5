#include "qm-config/settings.hpp"

namespace qm::config {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Leading blanks gone; trailing blanks and "/" gone in any mix, so "x/ " and "x /" both reduce to "x".
std::string_view normalised_relay_url(std::string_view url) {
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && (blank(url.back()) || url.back() == '/')) url.remove_suffix(1);
  return url;
}

}  // namespace

bool relay_is_default(std::string_view url) {
  return normalised_relay_url(url) == normalised_relay_url(kDefaultRelayUrl);
}

}  // namespace qm::config
