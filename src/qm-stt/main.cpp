#include <cstdio>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-stt/cli.hpp"

int main(int argc, char** argv) {
  // It holds the user's audio and what was said: closed to debuggers and /proc readers of the
  // same user.
  if (auto closed = qm::base::make_non_dumpable(); !closed) {
    std::fprintf(stderr, "qm-stt: %s\n", closed.error().c_str());
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return qm::stt::stt_main(args);
}
