/*
 * Builds the doctor's rows for the hub's roads (the chat links, relay, tailnet, work orders, voice
 * notes and the phone's reach). When a hub answered, each row is read from that road's status
 * text, keyed by road name and classified by its leading words. When no hub answered, the same row
 * checks the settings offline instead: addresses parse, token references resolve, programs are
 * found, and the speech model's first bytes match. road_rows adds a row only for enabled roads,
 * always ends with the phone row, and doctor_row_text turns each row into one report line.
 */
#include "qm-hub/cli/doctor_roads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/trusted_program.hpp"
#include "qm-hub/channels/voice.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/net/secret_ref.hpp"

namespace qm::hub {
namespace {

using Running = std::optional<std::map<std::string, std::string>>;

// whisper.cpp's model files start with these four bytes ("lmgg").
constexpr std::array<unsigned char, 4> kModelMagic = {0x6c, 0x6d, 0x67, 0x67};

// What a road's status line says, in the shapes every link writes.
enum class Shape { up, retrying, off, cut, other };

// The order of the checks matters. A leading "off" wins over everything. Next come the failure
// markers, so "... (failed at ..." is retrying. Only after both is "cut" looked for anywhere in
// the text. No status gives Shape::up here; up-ness is decided by the caller's prefix.
Shape shape_of(const std::string& status) {
  if (status.starts_with("off")) return Shape::off;
  if (status.find("; failed at ") != std::string::npos || status.find(" (failed at ") != std::string::npos)
    return Shape::retrying;
  if (status.find("cut") != std::string::npos) return Shape::cut;
  return Shape::other;
}

// The row of a running road: `up_words` begin its status while it works.
DoctorRow from_status(std::string name, const std::string& status, std::string_view up_words, std::string_view fix) {
  // The road's working prefix is checked before any shape, so a status such as "connected ..." is
  // ok even if it also contains other words.
  if (status.starts_with(up_words)) return {Verdict::ok, std::move(name), status};
  switch (shape_of(status)) {
    case Shape::off:
      // An off road needs its configuration fixed and a restart, so it fails with that road's
      // advice appended.
      return {Verdict::fail, std::move(name), fmt::format("{}; {}, then restart the hub", status, fix)};
    case Shape::retrying:
      return {Verdict::fail, std::move(name),
              fmt::format("{}; the hub tries again by itself, and the road comes back once the service answers",
                          status)};
    case Shape::cut:
      return {Verdict::warn, std::move(name), fmt::format("{}; `qm-hub admin uncut` restores it", status)};
    case Shape::up:
    case Shape::other:
      break;
  }
  // Text in no known shape, including "no status yet", is shown as it stands with a warning.
  return {Verdict::warn, std::move(name), status};
}

std::optional<std::string> running_status(const Running& running, const std::string& name) {
  // Nullopt sends the caller to its offline checks. A running hub that has not reported this road
  // yields "no status yet", which is treated as a status.
  if (!running) return std::nullopt;
  auto it = running->find(name);
  if (it == running->end()) return std::string("no status yet");
  return it->second;
}

// Why a token reference does not resolve, naming the setting to fix; none when it does.
std::optional<std::string> token_problem(const std::string& reference, std::string_view setting) {
  auto token = resolve_secret(reference);
  if (token) return std::nullopt;
  return fmt::format("{} does not resolve: {} (fix {})", reference, token.error(), setting);
}

// Why a web address of a service is no good; none when it is.
std::optional<std::string> url_problem(const std::string& url, std::string_view setting) {
  auto parsed = parse_url(url);
  // The setting's name appears both at the start and in the "fix" advice.
  if (!parsed) return fmt::format("{} is not a usable address: {} (fix {})", setting, parsed.error(), setting);
  return std::nullopt;
}

// An address that must be this machine's or reached over TLS.
std::optional<std::string> local_or_tls_problem(const std::string& url, std::string_view setting) {
  if (auto bad = url_problem(url, setting)) return bad;
  // Cannot fail here: url_problem above has already returned when the address does not parse.
  auto parsed = parse_url(url);
  if (!parsed->tls && !is_loopback_host(parsed->host))
    return fmt::format("{} = {}: a service that is not on this machine must be reached over TLS (wss:// or https://)",
                       setting, url);
  return std::nullopt;
}

// Why whisper.cpp could not load the file; none when it looks like a model. Checked on the one
// descriptor opened.
std::optional<std::string> model_problem(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO or a device. The type is
  // checked and the header read on this same descriptor, so both tests apply to one file.
  qm::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return fmt::format("{} cannot be read: {} (the hub reads it as you)", path, qm::base::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fmt::format("{} is not a file", path);
  std::array<unsigned char, 4> head{};
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n < 0) return fmt::format("{} cannot be read: {}", path, qm::base::os_error_text(errno));
  // A file shorter than four bytes gives a short read and is reported as not a model, the same as
  // a wrong header.
  if (static_cast<std::size_t>(n) != head.size() || head != kModelMagic)
    return fmt::format("{} is not a whisper.cpp (ggml) model: download the model again", path);
  return std::nullopt;
}

DoctorRow telegram_row(const qm::config::HubTelegram& telegram, const Running& running) {
  // While a hub runs, its own status decides the row; the offline checks below run only when no
  // hub answered.
  if (auto status = running_status(running, "telegram"))
    return from_status("telegram", *status, "polling as", "check the bot token (hub.telegram.token_ref)");
  if (auto bad = url_problem(telegram.api_base, "hub.telegram.api_base")) return {Verdict::fail, "telegram", *bad};
  if (auto bad = token_problem(telegram.token_ref, "hub.telegram.token_ref")) return {Verdict::fail, "telegram", *bad};
  return {Verdict::ok, "telegram", "the token resolves; Telegram is asked once the hub runs"};
}

DoctorRow slack_row(const qm::config::HubSlack& slack, const Running& running) {
  if (auto status = running_status(running, "slack"))
    return from_status("slack", *status, "connected",
                       "check the tokens (hub.slack.app_token_ref, hub.slack.bot_token_ref)");
  if (auto bad = url_problem(slack.api_base, "hub.slack.api_base")) return {Verdict::fail, "slack", *bad};
  // Both token references must resolve, and the first one that fails is the one reported.
  if (auto bad = token_problem(slack.app_token_ref, "hub.slack.app_token_ref")) return {Verdict::fail, "slack", *bad};
  if (auto bad = token_problem(slack.bot_token_ref, "hub.slack.bot_token_ref")) return {Verdict::fail, "slack", *bad};
  return {Verdict::ok, "slack", "both tokens resolve; Slack is asked once the hub runs"};
}

DoctorRow relay_row(const qm::config::HubSettings& hub, const Running& running) {
  if (auto status = running_status(running, "relay"))
    return from_status("relay", *status, "connected", "check hub.relay.url");
  // The default relay combined with account mode off fails before the address is even looked at.
  if (qm::config::relay_is_default(hub.relay.url) && hub.account_mode == qm::config::AccountMode::off)
    return {Verdict::fail, "relay",
            "the larkfen relay is for signed-in accounts: set hub.account_mode = \"required\", or point hub.relay.url "
            "at your own relay"};
  const std::string& url = hub.relay.url;
  if (!url.starts_with("wss://") && !url.starts_with("ws://"))
    return {Verdict::fail, "relay",
            fmt::format("hub.relay.url = {}: a relay address starts with wss:// (or ws:// for a relay on this machine)",
                        url)};
  if (auto bad = local_or_tls_problem(url, "hub.relay.url")) return {Verdict::fail, "relay", *bad};
  return {Verdict::ok, "relay", fmt::format("{}; dialled once the hub runs", url)};
}

DoctorRow tailnet_row(const Running& running, const std::optional<std::string>& path_var) {
  if (auto status = running_status(running, "tailnet"))
    return from_status("tailnet", *status, "published", "check Tailscale (`tailscale status`)");
  // As the hub runs it: from a folder only root can change.
  auto tailscale = qm::base::locate_trusted_program(
      "tailscale", path_var ? std::optional<std::string_view>(*path_var) : std::nullopt);
  // An error means a tailscale was found but refused; an empty optional means none was found at
  // all.
  if (!tailscale) return {Verdict::fail, "tailnet", tailscale.error()};
  if (!*tailscale)
    return {Verdict::fail, "tailnet", "tailscale is not installed: install Tailscale, or set hub.tailnet.serve = false"};
  return {Verdict::ok, "tailnet", fmt::format("{} is installed; the hub publishes itself once it runs", **tailscale)};
}

DoctorRow work_orders_row(const qm::config::HubPloverd& ploverd, const Running& running) {
  if (auto status = running_status(running, "work_orders")) {
    // These two prefixes belong only to the work-order road, so they are tested before the general
    // shapes.
    if (status->starts_with("cannot reach"))
      return {Verdict::fail, "work orders",
              fmt::format("{}; start the gateway or fix hub.ploverd.url (the next work order tries again)", *status)};
    if (status->starts_with("the gateway at")) return {Verdict::ok, "work orders", *status};
    return from_status("work orders", *status, "on", "check hub.ploverd.token_ref");
  }
  if (auto bad = local_or_tls_problem(ploverd.url, "hub.ploverd.url")) return {Verdict::fail, "work orders", *bad};
  if (auto bad = token_problem(ploverd.token_ref, "hub.ploverd.token_ref")) return {Verdict::fail, "work orders", *bad};
  return {Verdict::ok, "work orders",
          fmt::format("the gateway at {} is reached with the first work order", ploverd.url)};
}

DoctorRow voice_row(const qm::config::Settings& settings, const qm::config::Paths& paths, const Running& running) {
  // "no status yet" is not trusted here: the voice row then falls back to the offline checks, as
  // if no hub were running.
  if (auto status = running_status(running, "voice"); status && *status != "no status yet") {
    // Every running voice status other than one starting "ready" is a failure, with advice to
    // install a model and restart.
    if (status->starts_with("ready")) return {Verdict::ok, "voice", *status};
    return {Verdict::fail, "voice",
            fmt::format("{}; see where to get a speech model in the README, then restart the hub", *status)};
  }
  auto stt = find_stt_helper();
  if (!stt) return {Verdict::fail, "voice", stt.error()};
  // The helper search gives an error when a candidate was refused and an empty result when none
  // exists; each produces its own message.
  if (!*stt)
    return {Verdict::fail, "voice",
            "qm-stt (the speech helper) was not found: install it beside qm-hub, or set QM_STT_BIN to its absolute path"};
  auto model = find_speech_model(settings, paths);
  // The message depends on which search failed: with hub.voice.model_file set, that path alone was
  // tried.
  if (!model)
    return {Verdict::fail, "voice",
            settings.hub.voice.model_file.empty()
                ? fmt::format("no speech model was found: put a ggml-*.bin model in {} (or set hub.voice.model_file)",
                              paths.models_dir())
                : fmt::format("hub.voice.model_file = {} is not there", settings.hub.voice.model_file)};
  if (auto bad = model_problem(*model)) return {Verdict::fail, "voice", *bad};
  return {Verdict::ok, "voice", fmt::format("{} with the model {}", **stt, *model)};
}

DoctorRow phone_row(const qm::config::HubSettings& hub, const Running& running) {
  std::vector<std::string> roads;
  if (hub.relay.enabled) roads.push_back("the relay");
  if (hub.tailnet.serve) roads.push_back("the tailnet");
  if (roads.empty())
    return {Verdict::warn, "phone",
            "the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] enabled = true, or "
            "[hub.tailnet] serve = true)"};
  // With both roads on this reads "the relay or the tailnet"; with one, just its name.
  const std::string through = roads.size() == 2 ? roads[0] + " or " + roads[1] : roads[0];
  if (!running) return {Verdict::ok, "phone", fmt::format("the phone reaches the hub through {} once it runs", through)};
  auto up = [&](const char* name, std::string_view words) {
    auto status = running_status(running, name);
    return status && status->starts_with(words);
  };
  // Either working road is enough. The relay is tried first, so when both are up the row names the
  // relay.
  if (hub.relay.enabled && up("relay", "connected")) return {Verdict::ok, "phone", "the phone reaches the hub through the relay"};
  if (hub.tailnet.serve && up("tailnet", "published"))
    return {Verdict::ok, "phone", "the phone reaches the hub through the tailnet"};
  // Reached when a hub runs but neither enabled road reports its working prefix. A road with no
  // status yet counts as not up.
  return {Verdict::fail, "phone", fmt::format("the phone cannot reach the hub now: {} is not up (see its row)", through)};
}

}  // namespace

std::vector<DoctorRow> road_rows(const qm::config::Settings& settings, const qm::config::Paths& paths,
                                 const Running& running, const std::optional<std::string>& path_var) {
  const auto& hub = settings.hub;
  std::vector<DoctorRow> rows;
  // Rows keep this order, so the report lists roads the same way on every run.
  if (hub.telegram.enabled) rows.push_back(telegram_row(hub.telegram, running));
  if (hub.slack.enabled) rows.push_back(slack_row(hub.slack, running));
  if (hub.relay.enabled) rows.push_back(relay_row(hub, running));
  if (hub.tailnet.serve) rows.push_back(tailnet_row(running, path_var));
  if (hub.ploverd.enabled) rows.push_back(work_orders_row(hub.ploverd, running));
  // Voice notes come only through Telegram.
  if (hub.telegram.enabled && hub.voice.enabled) rows.push_back(voice_row(settings, paths, running));
  // The phone row is added whether or not any road is enabled, so every report ends with it.
  rows.push_back(phone_row(hub, running));
  return rows;
}

std::string doctor_row_text(const DoctorRow& row) {
  // Unlike doctor_line in commands.cpp, a row can also say "fail"; all three words are four
  // characters wide.
  const char* word = row.verdict == Verdict::ok ? "ok  " : row.verdict == Verdict::warn ? "warn" : "fail";
  return fmt::format("{} {}: {}\n", word, row.name, row.detail);
}

}  // namespace qm::hub
