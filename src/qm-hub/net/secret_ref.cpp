/*
 * Turns a secret reference from the settings into the secret's text. resolve_secret trims the
 * reference, picks a reader by its prefix and hands that reader the rest. A vault reference runs
 * the vault program through run_outside, bounded in time and in output; file and cred references
 * read a regular file of at most 1 MiB; env reads a variable of this process. The vault, file and
 * cred readers drop trailing line breaks, and every reader refuses text that is not valid UTF-8.
 * Errors are built from the reference or path, never from the value read.
 */
#include "qm-hub/net/secret_ref.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/net/outside_program.hpp"

namespace qm::hub {

namespace {

// The vault's standard output is kept up to 64 KiB. Output beyond that is cut, and cut output
// counts as none below, so an over-long answer fails rather than giving part of a secret.
constexpr std::size_t kVaultOutputLimit = 65536;
constexpr auto kVaultLimit = std::chrono::seconds(15);
// Far above any token; a bound so that a huge file cannot be taken for one.
constexpr std::size_t kSecretFileLimit = 1u << 20;

// Removes every trailing CR and LF, so "tok\r\n\n" becomes "tok". Other trailing white space is
// kept, and so are line breaks inside the text.
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// A secret of only white space counts as none, so a vault run that succeeds with blank output
// still fails.
bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

[[nodiscard]] qm::base::Result<std::string> from_vault(const std::string& reference, std::string_view rest) {
  // Splits at the first slash: "mail/smtp/pw" gives service "mail" and name "smtp/pw". The name
  // may hold further slashes; the service cannot.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return base::fail(fmt::format("{}: a vault reference is vault:<service>/<name>", reference));
  const std::string service(rest.substr(0, slash));
  const std::string name(rest.substr(slash + 1));
  // The vault program may come from the environment variable, so error texts name the program
  // actually run.
  const std::string program = program_from_env(kVaultBinEnv, kVaultProgram);

  OutsideRun job;
  // The name is a positional argument and the service is passed by option. Standard error goes to
  // the null device, so the vault's own messages never reach the error text.
  job.argv = {program, "get", name, "--service", service, "--reveal"};
  job.err = base::StdStream::null;
  job.output_limit = kVaultOutputLimit;
  job.limit = kVaultLimit;
  auto ran = run_outside(job);
  if (!ran) return base::fail(fmt::format("cannot run {} for {}: {}", program, reference, ran.error()));
  if (ran->timed_out) return base::fail(fmt::format("{} did not answer for {}", program, reference));
  // Output that is not text counts as none; cut output is not the whole secret.
  std::string out = (ran->out_cut || !base::valid_utf8(ran->out)) ? std::string() : std::move(ran->out);
  // A failed exit and blank output give the same message. The code shown is the exit status when
  // the program exited, and -1 otherwise, for instance after a kill at the time limit.
  if (!ran->status.success() || blank(out)) {
    return base::fail(fmt::format("the vault has no {} ({} exited {})", reference, kVaultProgram,
                                  ran->status.exited() ? ran->status.code : -1));
  }
  return without_trailing_newlines(std::move(out));
}

// Checked on the descriptor that is read: opened (following links) without blocking, so a FIFO
// or a device is refused rather than waited on.
[[nodiscard]] qm::base::Result<std::string> from_file(const std::string& path) {
  auto read = base::read_regular_file(path, kSecretFileLimit, /*no_follow=*/false);
  if (!read) return base::fail(fmt::format("{}: {}", path, read.error().text));
  // The file must belong to the real user and carry no group or other permission bits: mode 0600
  // or 0400 passes, 0640 or 0604 fails.
  if (read->owner != ::getuid() || (read->mode & 077) != 0) {
    return base::fail(fmt::format(
        "{} must belong to you and be readable by you alone (chmod 600): a secret in a file others can read is "
        "not a secret",
        path));
  }
  if (!base::valid_utf8(read->bytes)) return base::fail(fmt::format("{}: the file is not valid UTF-8", path));
  return without_trailing_newlines(std::move(read->bytes));
}

[[nodiscard]] qm::base::Result<std::string> from_credential(const std::string& reference, std::string_view name) {
  // The variable is the directory in which systemd places a service's credentials; without it
  // there is nowhere to look.
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !base::valid_utf8(dir))
    return base::fail(fmt::format("{}: this process has no systemd credentials", reference));
  // Refuses "a/b", "../x" and even "x..y", so the joined path can only name an entry directly in
  // the credential directory.
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return base::fail(fmt::format("{}: not a credential name", reference));
  // Unlike a file: reference, no owner or mode check is made here.
  auto read = base::read_regular_file(base::join_path(dir, name), kSecretFileLimit, /*no_follow=*/false);
  if (!read) return base::fail(fmt::format("{}: {}", reference, read.error().text));
  if (!base::valid_utf8(read->bytes)) return base::fail(fmt::format("{}: the file is not valid UTF-8", reference));
  return without_trailing_newlines(std::move(read->bytes));
}

[[nodiscard]] qm::base::Result<std::string> from_environment(const std::string& reference, std::string_view name) {
  // The value is returned exactly as set; unlike the readers of files, trailing line breaks are
  // not removed.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value || !base::valid_utf8(value)) return base::fail(fmt::format("{}: not set", reference));
  return std::string(value);
}

}  // namespace

qm::base::Result<std::string> resolve_secret(std::string_view text) {
  // Trimmed first, so "  env:X \n" reads X. The prefixes are matched case-sensitively, so
  // "Vault:..." is refused.
  const std::string reference(base::trim_white_space(text));
  std::string_view r = reference;
  if (r.starts_with("vault:")) return from_vault(reference, r.substr(6));
  // A file reader's errors name the path alone, not the whole reference.
  if (r.starts_with("file:")) return from_file(std::string(r.substr(5)));
  if (r.starts_with("cred:")) return from_credential(reference, r.substr(5));
  if (r.starts_with("env:")) return from_environment(reference, r.substr(4));
  return base::fail(fmt::format(
      "{} is not a secret reference (vault:<service>/<name>, file:<path>, cred:<name> or env:<NAME>)",
      base::quote_for_message(reference)));
}

}  // namespace qm::hub
