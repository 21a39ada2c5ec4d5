#include "qm-desktop/system.hpp"

#include <fmt/format.h>

#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {

namespace {
constexpr auto kGsettingsLimit = std::chrono::seconds(5);
}  // namespace

base::Result<CommandOutput> run_command(const std::vector<std::string>& command, std::optional<std::string> input,
                                        std::chrono::seconds limit) {
  base::RunSpec spec;
  spec.spawn.argv = command;
  spec.spawn.in = input ? base::StdStream::pipe : base::StdStream::null;
  spec.write_stdin = input.has_value();
  if (input) spec.stdin_bytes = std::move(*input);
  spec.deadline = base::Deadline::after(limit);
  auto ran = base::run(spec);
  if (!ran) return base::fail(ran.error());
  if (ran->timed_out) return base::fail(fmt::format("{} did not finish in {} s", command.at(0), limit.count()));
  CommandOutput out;
  out.stdout_bytes = std::move(ran->out);
  out.ok = ran->status.success();
  out.stderr_text = std::string(base::trim_white_space(base::to_valid_utf8(ran->err)));
  return out;
}

base::Result<std::string> Gsettings::get(std::string_view schema, std::string_view key) const {
  auto out = run_command({program_, "get", std::string(schema), std::string(key)}, std::nullopt, kGsettingsLimit);
  if (!out) return base::fail(out.error());
  if (!out->ok) return base::fail(fmt::format("gsettings get {} {}: {}", schema, key, out->stderr_text));
  return std::string(base::trim_white_space(base::to_valid_utf8(out->stdout_bytes)));
}

base::Result<void> Gsettings::set(std::string_view schema, std::string_view key, std::string_view value) const {
  auto out = run_command({program_, "set", std::string(schema), std::string(key), std::string(value)}, std::nullopt,
                         kGsettingsLimit);
  if (!out) return base::fail(out.error());
  if (!out->ok) return base::fail(fmt::format("gsettings set {} {}: {}", schema, key, out->stderr_text));
  return {};
}

}  // namespace qm::desktop
