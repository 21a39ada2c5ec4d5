#pragma once
// The web client's files, built into the program, and the page policy every answer carries.
#include <span>
#include <string>
#include <string_view>

#include "qm-config/settings.hpp"

namespace qm::hub {

struct WebAsset {
  std::string_view path;
  std::string_view bytes;
};

// The build's files in a fixed order (generated at build time).
std::span<const WebAsset> web_assets();

std::string_view content_type_for(std::string_view table_path);
std::string_view cache_control_for(std::string_view table_path);

// The table file a request path is answered with, or none for 404.
const WebAsset* find_asset(std::string_view path);
void serve_asset(int fd, std::string_view path);

std::string build_csp(const config::HubSettings& settings);
// Per thread: refreshed from the hub's settings when a connection starts, read by every answer.
void csp_refresh(const config::HubSettings& settings);
std::string csp_cached();

}  // namespace qm::hub
