#include "qm-hub/net/outside_program.hpp"

#include <cerrno>
#include <cstdlib>

#include "qm-base/deadline.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/trusted_program.hpp"
#include "qm-base/utf8.hpp"

namespace qm::hub {

std::string program_from_env(const char* var, std::string_view fallback) {
  const char* value = std::getenv(var);
  if (value && *value && base::valid_utf8(value)) return value;
  return std::string(fallback);
}

qm::base::Result<base::RunResult> run_outside(const OutsideRun& job) {
  base::RunSpec request;
  request.spawn.argv = job.argv;
  // It runs outside the workers' sandbox: only from where root alone can change it.
  auto found = base::locate_trusted_program(job.argv.at(0));
  if (!found) return base::fail(std::move(found).error());
  if (!*found) return base::fail(base::os_error_text(ENOENT));
  request.spawn.argv[0] = std::move(**found);
  request.spawn.in = base::StdStream::null;
  request.spawn.out = base::StdStream::pipe;
  request.spawn.err = job.err;
  request.output_limit = job.output_limit;
  request.error_limit = job.error_limit;
  request.deadline = base::Deadline::after(job.limit);
  auto ran = base::run(request);
  if (!ran) {
    // The start's own words are "cannot start {path}: {system text}"; callers say which program.
    const std::string prefix = "cannot start " + request.spawn.argv[0] + ": ";
    std::string text = std::move(ran).error();
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return base::fail(std::move(text));
  }
  return ran;
}

}  // namespace qm::hub
