/*
 * Runs the program to its end: stdin is fed and stderr is read on their own threads while this
 * thread reads stdout, so no full pipe stalls the child.
 */
#include "desktop_process.hpp"

#include <thread>

namespace qm::desktop::testing {

Finished run_desktop(const std::vector<std::string>& args, const std::string& input, const std::string& home,
                     const std::vector<std::string>& extra_env) {
  DesktopProcess p(args, home, extra_env);
  std::thread writer([&] {
    p.write(input);
    p.close_stdin();
  });
  Finished f;
  std::thread errors([&] { f.err = p.read_stderr(); });
  f.out = p.read_stdout();
  writer.join();
  errors.join();
  // The wait comes only after both streams reached their end.
  f.status = p.wait();
  return f;
}

}  // namespace qm::desktop::testing
