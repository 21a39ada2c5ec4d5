/*
 * Checks the embedded web build and how it is served. It covers the table's fourteen entries in a
 * fixed order, how request paths map to entries, and content types and cache headers by path,
 * including a real listener. It also covers the Content-Security-Policy built from hub settings,
 * which adds the issuer's origin to connect-src only in account-required mode and only when the
 * issuer reads as a plain http(s) origin. csp_cached keeps one policy per thread, and csp_refresh
 * changes it on the calling thread alone.
 */
#include "qm-hub/net/web_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "net_test_support.hpp"

namespace qm::hub {
namespace {

using ::testing::HasSubstr;

// The base policy with no outside origin. Tests compare whole strings against it, so any change to
// the policy text must be made here too.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The first table path with this start (and end).
std::string hashed(std::string_view prefix, std::string_view suffix = ".js") {
  for (const auto& a : web_assets()) {
    if (a.path.starts_with(prefix) && a.path.ends_with(suffix)) return std::string(a.path);
  }
  // Empty when nothing matches, so the substring checks that use it look for an empty quoted name
  // and fail.
  return {};
}

// Each pattern must fully match the entry at the same index, so order matters. [\w-]+ stands for
// the hashed part of the name.
TEST(WebAssets, TheBuildsFourteenFilesInOrder) {
  const char* patterns[] = {"/index\\.html", "/sw\\.js", "/manifest\\.webmanifest", "/icon\\.svg", "/icon-180\\.png",
                            "/icon-192\\.png", "/icon-512\\.png", "/icon-maskable-512\\.png",
                            "/assets/index-[\\w-]+\\.js", "/assets/index-[\\w-]+\\.css", "/assets/e2e-[\\w-]+\\.js",
                            "/assets/Audit-[\\w-]+\\.js", "/assets/PanePanel-[\\w-]+\\.js",
                            "/assets/PanePanel-[\\w-]+\\.css"};
  auto table = web_assets();
  ASSERT_EQ(table.size(), 14u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(std::regex_match(std::string(table[i].path), std::regex(patterns[i]))) << table[i].path;
    EXPECT_FALSE(table[i].bytes.empty()) << table[i].path;
  }
  // The shell loads the build's own main script and style sheet; the worker caches the six hashed files.
  std::string_view shell = table[0].bytes;
  EXPECT_THAT(std::string(shell), HasSubstr("src=\"" + hashed("/assets/index-") + "\""));
  std::string sw(table[1].bytes);
  for (const char* p : {"/assets/index-", "/assets/e2e-", "/assets/Audit-", "/assets/PanePanel-"}) {
    EXPECT_THAT(sw, HasSubstr("\"" + hashed(p) + "\"")) << p;
  }
  // The worker's cache name is "qm-web-" plus twelve lowercase hex digits, in quotes.
  EXPECT_TRUE(std::regex_search(sw, std::regex("\"qm-web-[0-9a-f]{12}\"")));
  // Entry 4 is icon-180.png, so it must start with the PNG signature.
  EXPECT_TRUE(table[4].bytes.starts_with("\x89PNG"));
}

// Paths whose last segment has no extension fall back to index.html, including nested ones, one
// under a dotted directory, and "/assets/". Unknown file names, a stale hashed name and a change
// of case give nothing.
TEST(WebAssets, PathMapping) {
  std::string index_js = hashed("/assets/index-");
  struct Case {
    std::string path;
    const char* served;  // nullptr: 404
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/c/conv-1", "/index.html"},
      {"/devices", "/index.html"},
      {"/audit", "/index.html"},
      {"/auth/callback", "/index.html"},
      {"/some.dir/route", "/index.html"},
      {"/manifest.webmanifest", "/manifest.webmanifest"},
      {"/icon-180.png", "/icon-180.png"},
      {"/icon-64.png", nullptr},
      {"/assets/index-0ld0ld.js", nullptr},
      {"/Index.html", nullptr},
      {"/assets/", "/index.html"},
      {index_js, nullptr},
  };
  // The real hashed path is known only at run time, so the last case is filled in after the array
  // is built. index_js outlives the loop, so its c_str stays valid.
  cases[std::size(cases) - 1].served = index_js.c_str();
  for (const auto& c : cases) {
    const WebAsset* a = find_asset(c.path);
    if (!c.served) {
      EXPECT_EQ(a, nullptr) << c.path;
    } else {
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->path, c.served) << c.path;
    }
  }
}

// The type comes from the extension alone, and an unknown or missing extension gives
// application/octet-stream. Files under /assets/ get a one-year immutable cache, while the shell
// and the worker must always revalidate.
TEST(WebAssets, ContentTypesAndCaching) {
  struct Case {
    const char* path;
    const char* type;
  } types[] = {{"/a.js", "text/javascript; charset=utf-8"}, {"/a.mjs", "text/javascript; charset=utf-8"},
               {"/a.css", "text/css; charset=utf-8"},        {"/a.html", "text/html; charset=utf-8"},
               {"/a.json", "application/json"},              {"/a.webmanifest", "application/manifest+json"},
               {"/a.svg", "image/svg+xml"},                  {"/a.png", "image/png"},
               {"/a.ico", "image/x-icon"},                   {"/a.woff2", "font/woff2"},
               {"/a.txt", "application/octet-stream"},       {"/noext", "application/octet-stream"}};
  for (const auto& c : types) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  EXPECT_EQ(cache_control_for("/assets/index-x.css"), "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("/index.html"), "no-cache");
  EXPECT_EQ(cache_control_for("/sw.js"), "no-cache");
}

TEST(WebAssets, ServedWithTheirHeaders) {
  auto hub = std::make_shared<testing::RecordingHub>();
  auto l = start_listener(hub, "127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto get = [&](const std::string& path) {
    return testing::request(l->port(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  };
  // A route with a query string still gets the shell, with its HTML and no-cache headers.
  auto route = get("/c/abc?x=1");
  EXPECT_THAT(route, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(route, HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_EQ(testing::body_of(route), web_assets()[0].bytes);
  auto sheet = get(hashed("/assets/index-", ".css"));
  EXPECT_THAT(sheet, HasSubstr("Content-Type: text/css; charset=utf-8\r\n"));
  EXPECT_THAT(sheet, HasSubstr("Cache-Control: public, max-age=31536000, immutable\r\n"));
  auto manifest = get("/manifest.webmanifest");
  EXPECT_THAT(manifest, HasSubstr("Content-Type: application/manifest+json\r\n"));
  EXPECT_THAT(manifest, HasSubstr("Cache-Control: no-cache\r\n"));
  // An icon size not in the table is a 404 whose body is "not found".
  auto missing = get("/icon-64.png");
  EXPECT_EQ(testing::status_line(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(testing::body_of(missing), "not found");
  EXPECT_TRUE(testing::live_becomes(*l, 0));
  stop_listener(*l);
}

// With account mode off, the issuer is never added. In required mode, with() inserts " ORIGIN"
// right after "connect-src 'self'", which is 18 characters. Accepted issuers lose path, query and
// fragment but keep the host's case. Userinfo, an uppercase or non-http(s) scheme, an empty host,
// a missing scheme, or a semicolon, quote, comma, space or non-ASCII character drops the origin
// entirely.
TEST(PagePolicy, IssuerOriginOnlyWhenClean) {
  config::HubSettings s;
  s.issuer = "https://id.example.org/realms/x";
  EXPECT_EQ(build_csp(s), kPolicy) << "account mode off: no outside origin";
  s.account_mode = config::AccountMode::required;
  auto with = [&](const std::string& origin) {
    std::string p = kPolicy;
    return p.replace(p.find("connect-src 'self'") + 18, 0, " " + origin);
  };
  struct Case {
    const char* issuer;
    const char* origin;  // nullptr: none
  } cases[] = {
      {"https://id.example.org/realms/x", "https://id.example.org"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://ID.Example.org?x#y", "https://ID.Example.org"},
      {"https://id.example.org#frag", "https://id.example.org"},
      {"https://user@id.example.org/", nullptr},
      {"HTTPS://id.example.org/", nullptr},
      {"ftp://id.example.org/", nullptr},
      {"https:///path", nullptr},
      {"id.example.org", nullptr},
      {"https://id.example.org;script-src *", nullptr},
      {"https://id.example.org'x", nullptr},
      {"https://a,b", nullptr},
      {"https://a\"b", nullptr},
      {"https://a b/", nullptr},
      {"https://a\xE3\x80\x80" "b/", nullptr},
  };
  for (const auto& c : cases) {
    s.issuer = c.issuer;
    EXPECT_EQ(build_csp(s), c.origin ? with(c.origin) : kPolicy) << c.issuer;
  }
}

// A thread that never refreshed sees the base policy. After csp_refresh here, this thread's value
// carries the issuer while a new thread still sees the base, so nothing is shared between threads.
TEST(PagePolicy, CachedPerThread) {
  std::string other;
  std::thread([&] { other = csp_cached(); }).join();
  EXPECT_EQ(other, kPolicy);
  config::HubSettings s;
  s.account_mode = config::AccountMode::required;
  s.issuer = "https://id.example.org";
  csp_refresh(s);
  EXPECT_THAT(csp_cached(), HasSubstr("'self' https://id.example.org;"));
  std::thread([&] { other = csp_cached(); }).join();
  EXPECT_EQ(other, kPolicy);
}

}  // namespace
}  // namespace qm::hub
