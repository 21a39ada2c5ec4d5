#pragma once
// A fresh directory under /tmp for one benchmark run, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

struct BenchDir {
  std::string path;
  explicit BenchDir(const char* prefix = "qm-bench") {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
};
