#pragma once
// The hub database hub.db: one connection behind one lock, one method per statement.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/store/sqlite.hpp"

namespace qm::hub {

inline constexpr int kHubDbVersion = 2;

class Store {
 public:
  // Opens (creating when missing) and brings hub.db to the current schema.
  static std::expected<std::shared_ptr<Store>, std::string> open(const std::string& path);
  static std::expected<std::shared_ptr<Store>, std::string> init(Db conn);

  // meta
  std::optional<std::string> meta_get(const std::string& key);
  std::expected<void, std::string> meta_set(const std::string& key, const std::string& value);

  // Runs `fn(const Db&)` under the connection lock; for the query methods.
  template <typename Fn>
  auto with_conn(Fn&& fn) {
    std::lock_guard lock(conn_mu_);
    return fn(static_cast<const Db&>(conn_));
  }

  // Held across the read, change and write of one conversation row; taken before the
  // connection lock, never while holding it.
  std::mutex& conversation_lock() { return conversation_mu_; }

  explicit Store(Db conn) : conn_(std::move(conn)) {}

 private:
  // Tells "no row" (an empty optional) apart from a failed read (an error).
  std::expected<std::optional<std::string>, std::string> meta_read(const std::string& key);

  std::mutex conversation_mu_;
  std::mutex conn_mu_;
  Db conn_;
};

// "database: {}" around SQLite's text.
std::string db_error(const std::string& sqlite_text);

// Scope words are stored joined by ","; empty pieces are dropped on reading.
std::string join_scopes(const std::vector<std::string>& scopes);
std::vector<std::string> split_scopes(const std::string& text);

}  // namespace qm::hub
