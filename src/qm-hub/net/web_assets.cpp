/*
 * Serves the web client's built-in files and builds the page's Content-Security-Policy. find_asset
 * maps a request path to a table entry, falling back to the index page for paths whose last
 * segment has no dot, and serve_asset answers with type and caching chosen from the entry's path.
 * The policy adds the issuer's origin to connect-src only when accounts are required and the
 * issuer parses cleanly; csp_refresh stores it per thread and csp_cached reads that copy.
 */
#include "qm-hub/net/web_assets.hpp"

#include <optional>

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/net/http_server.hpp"

namespace qm::hub {

namespace {

// Empty on a thread until csp_refresh runs there.
thread_local std::optional<std::string> t_policy;

// Yields scheme, "://" and authority of the issuer, with any path, query or fragment cut off;
// anything else yields no origin.
std::optional<std::string_view> issuer_origin(const config::HubSettings& settings) {
  if (settings.account_mode != config::AccountMode::required) return std::nullopt;
  std::string_view issuer = settings.issuer;
  auto sep = issuer.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = issuer.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = issuer.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Quotes, semicolons and commas could end or extend the policy's source list, and an @ brings
  // user info, so any of them drops the origin.
  if (authority.empty() || authority.find_first_of("@'\";,") != std::string_view::npos) return std::nullopt;
  // White space decoded as UTF-8 anywhere in the authority would split the source; invalid bytes
  // are stepped over by their length.
  for (std::size_t at = 0; at < authority.size();) {
    auto d = base::decode_next(authority, at);
    if (d.valid && base::is_white_space(d.ch)) return std::nullopt;
    at += d.len;
  }
  // The result views settings.issuer, so it lives only as long as the settings.
  return issuer.substr(0, sep + 3 + authority.size());
}

}  // namespace

std::string_view content_type_for(std::string_view table_path) {
  // The extension is after the last dot; a path without one gets octet-stream.
  auto dot = table_path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : table_path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string_view cache_control_for(std::string_view table_path) {
  // Hashed names change with their content, so browsers may keep them for a year.
  return table_path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache";
}

const WebAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto lookup = [](std::string_view p) -> const WebAsset* {
    for (const auto& a : web_assets()) {
      if (a.path == p) return &a;
    }
    return nullptr;
  };
  if (const auto* a = lookup(path)) return a;
  // With no slash, rfind gives npos and the + 1 wraps to 0, so the whole path counts as the last
  // segment.
  std::string_view last = path.substr(path.rfind('/') + 1);
  // A dotted name not in the table (a stale hashed script, say) must not get the shell.
  if (last.find('.') != std::string_view::npos) return nullptr;
  // Extensionless paths, such as routes of the web client, get the index page.
  return lookup("/index.html");
}

void serve_asset(int fd, std::string_view path) {
  const WebAsset* asset = find_asset(path);
  if (!asset) return write_text_response(fd, 404, "not found");
  write_http_response(fd, 200, content_type_for(asset->path),
                      {{"Cache-Control", std::string(cache_control_for(asset->path))}}, asset->bytes);
}

std::string build_csp(const config::HubSettings& settings) {
  auto origin = issuer_origin(settings);
  // The origin follows 'self' with its own leading space, or nothing is added.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "connect-src 'self'{}; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
      origin ? fmt::format(" {}", *origin) : std::string());
}

void csp_refresh(const config::HubSettings& settings) { t_policy = build_csp(settings); }

// On a thread that never refreshed, each call builds the policy from default settings.
std::string csp_cached() { return t_policy ? *t_policy : build_csp(config::HubSettings{}); }

}  // namespace qm::hub
