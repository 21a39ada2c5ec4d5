#pragma once
// A real hub for the bench servers, its store on a WAL database in a given directory, and devices
// for it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "qm-hub/core/box_key.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"

// Nothing on failure, after saying why.
inline std::shared_ptr<qm::hub::Hub> make_bench_hub(const std::string& dir) {
  qm::hub::HubParts parts;
  parts.store = *qm::hub::Store::open(dir + "/hub.db");
  parts.box_key = qm::hub::generate_box_key();
  parts.log = [](qm::hub::LogLevel, std::string_view, std::string_view) {};
  auto created = qm::hub::Hub::create(std::move(parts));
  if (!created) {
    std::fprintf(stderr, "hub: %s\n", created.error().c_str());
    return nullptr;
  }
  return *created;
}

// Devices written straight to the store (pairing's attempt limit would lock many pairings in a row
// out), each printed as "device ID KEY" (KEY: its PKCS#8 private key, base64url).
inline bool add_bench_devices(qm::hub::Hub& h, int count) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < count; ++i) {
    qm::hub::BoxKey key = qm::hub::generate_box_key();
    const std::string id = "dev_bench" + std::to_string(i);
    if (auto r = h.store().insert_device(qm::hub::StoredDevice{id, "bench " + std::to_string(i), key.public_key(),
                                                               std::nullopt, {"read"}, "web", now, now, std::nullopt});
        !r) {
      std::fprintf(stderr, "cannot add a device: %s\n", r.error().c_str());
      return false;
    }
    std::printf("device %s %s\n", id.c_str(), qm::hub::base64url_encode(key.pkcs8()).c_str());
  }
  return true;
}

// The end of a bench server: its hub's threads still run, so it leaves without tearing the hub down
// under them, once its directory is gone.
[[noreturn]] inline void leave_bench_server(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
