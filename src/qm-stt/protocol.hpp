/*
 * Describes every record and message the speech helper exchanges, each through a static constexpr
 * json() built from proto::record, proto::struct_variant and proto::field, which the proto library
 * walks to read and write it. Requests form a std::variant that Request::deserialize and
 * parse_request fill from one input line. Events form a TaggedVariant whose json() pairs each
 * alternative with its "event" word by position, and Event::serialize turns one into a compact
 * line. pretty() renders any record by first converting it to a proto value and then printing that
 * indented. LoadParams and ProbeParams carry no json() here and are read only as Request
 * alternatives.
 */
#pragma once
// The speech helper's records: requests read from its socket (tagged by "cmd"), events written to
// it (tagged by "event"), and the documents `probe` and `transcribe` print. Every key of a record
// is always written, in the order declared here, an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-base/enum_words.hpp"
#include "qm-proto/json_pretty.hpp"
#include "qm-proto/json.hpp"

namespace qm::stt {

// Hello carries this number by default, and serve sets it explicitly when it greets the client.
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::string_view kVersion = "0.1.0";

enum class DeviceKind : std::uint8_t { cpu, gpu, igpu };
// The words follow the enumerators in order, cpu, gpu, igpu, and that pairing is what the macro is
// given; reordering one side alone changes what goes on the wire.
inline constexpr std::string_view kDeviceKindWords[] = {"cpu", "gpu", "igpu"};
QM_ENUM_WORDS(DeviceKind, kDeviceKindWords)

// What a caller asks for: let the rules choose, the CPU, or one device by id or part of its name.
struct DevicePreference {
  // automatic is the first enumerator, so a default-constructed preference, as automatic()
  // returns, lets the rules choose.
  enum class Kind : std::uint8_t { automatic, cpu, device };
  Kind kind = Kind::automatic;
  std::string device;  // only for Kind::device

  static DevicePreference automatic() { return {}; }
  // cpu() leaves device empty, so a preference compared by the defaulted == equals any other cpu
  // preference only when its device text is empty too.
  static DevicePreference cpu() { return {Kind::cpu, {}}; }
  static DevicePreference named(std::string device) { return {Kind::device, std::move(device)}; }
  // Compares kind and device text, so two named preferences differ when only their text differs.
  friend bool operator==(const DevicePreference&, const DevicePreference&) = default;
};

// "auto", "cpu" or {"device": text}.
proto::Value device_preference_value(const DevicePreference& p);
// Also takes {"auto": null} and {"cpu": null}; anything else is refused with the reader's text.
[[nodiscard]] qm::base::Result<DevicePreference> device_preference_from(const proto::Value& v);

// ---- records ----

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string backend;
  DeviceKind kind{};
  // Both memory sizes are whole megabytes and start at 0.
  std::uint64_t memory_free_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::optional<std::int32_t> gpu_ordinal;  // none for the CPU
  // The order of the fields here is the order of the keys on the wire.
  static constexpr auto json() {
    return proto::record<DeviceInfo>(
        "DeviceInfo", proto::field("id", &DeviceInfo::id), proto::field("name", &DeviceInfo::name),
        proto::field("backend", &DeviceInfo::backend), proto::field("kind", &DeviceInfo::kind),
        proto::field("memory_free_mb", &DeviceInfo::memory_free_mb),
        proto::field("memory_total_mb", &DeviceInfo::memory_total_mb),
        proto::field("gpu_ordinal", &DeviceInfo::gpu_ordinal));
  }
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Timings {
  std::uint64_t audio_ms = 0;
  std::uint64_t vad_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t total_ms = 0;
  static constexpr auto json() {
    return proto::record<Timings>("Timings", proto::field("audio_ms", &Timings::audio_ms),
                                  proto::field("vad_ms", &Timings::vad_ms),
                                  proto::field("decode_ms", &Timings::decode_ms),
                                  proto::field("total_ms", &Timings::total_ms));
  }
};

struct Segment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  static constexpr auto json() {
    return proto::record<Segment>("Segment", proto::field("start_ms", &Segment::start_ms),
                                  proto::field("end_ms", &Segment::end_ms), proto::field("text", &Segment::text));
  }
};

struct Ready {
  std::string model_id;
  DeviceInfo device;
  // Defaults to the wire form of a default preference, which is the automatic one, so an unset
  // Ready still reports what was asked for.
  proto::Value requested = device_preference_value({});  // the preference in its wire form
  std::string why;
  std::uint64_t load_ms = 0;
  // Written as null when absent, like every optional here.
  std::optional<std::string> cpu_variant;
  std::uint32_t threads = 0;
  std::vector<std::string> notices;
  std::uint64_t rss_kb = 0;
  static constexpr auto json() {
    return proto::record<Ready>(
        "Ready", proto::field("model_id", &Ready::model_id), proto::field("device", &Ready::device),
        proto::field("requested", &Ready::requested), proto::field("why", &Ready::why),
        proto::field("load_ms", &Ready::load_ms), proto::field("cpu_variant", &Ready::cpu_variant),
        proto::field("threads", &Ready::threads), proto::field("notices", &Ready::notices),
        proto::field("rss_kb", &Ready::rss_kb));
  }
};

// Sent as the "result" event, one per transcription and tagged with the request's id.
struct TranscribeResult {
  std::uint64_t id = 0;
  std::string text;
  std::vector<Segment> segments;
  Timings timings;
  DeviceInfo device;
  std::optional<std::string> cpu_rerun;  // what the GPU failure was, when the CPU ran it again
  // Tells whether voice-activity detection took part in this run.
  bool vad_used = false;
  std::uint64_t rss_kb = 0;
  std::uint64_t peak_rss_kb = 0;
  static constexpr auto json() {
    return proto::record<TranscribeResult>(
        "TranscribeResult", proto::field("id", &TranscribeResult::id), proto::field("text", &TranscribeResult::text),
        proto::field("segments", &TranscribeResult::segments), proto::field("timings", &TranscribeResult::timings),
        proto::field("device", &TranscribeResult::device), proto::field("cpu_rerun", &TranscribeResult::cpu_rerun),
        proto::field("vad_used", &TranscribeResult::vad_used), proto::field("rss_kb", &TranscribeResult::rss_kb),
        proto::field("peak_rss_kb", &TranscribeResult::peak_rss_kb));
  }
};

struct CpuInfo {
  std::string name;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::uint64_t ram_mb = 0;
  std::optional<std::string> variant;
  bool avx2 = false;
  static constexpr auto json() {
    return proto::record<CpuInfo>("CpuInfo", proto::field("name", &CpuInfo::name),
                                  proto::field("physical_cores", &CpuInfo::physical_cores),
                                  proto::field("logical_cores", &CpuInfo::logical_cores),
                                  proto::field("ram_mb", &CpuInfo::ram_mb), proto::field("variant", &CpuInfo::variant),
                                  proto::field("avx2", &CpuInfo::avx2));
  }
};

struct Calibration {
  std::string device;
  std::string name;
  DeviceKind kind{};
  std::uint64_t ms = 0;
  std::uint64_t warmup_ms = 0;
  std::string model_id;
  std::optional<std::string> error;  // none when the timing succeeded
  static constexpr auto json() {
    return proto::record<Calibration>(
        "Calibration", proto::field("device", &Calibration::device), proto::field("name", &Calibration::name),
        proto::field("kind", &Calibration::kind), proto::field("ms", &Calibration::ms),
        proto::field("warmup_ms", &Calibration::warmup_ms), proto::field("model_id", &Calibration::model_id),
        proto::field("error", &Calibration::error));
  }
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

struct Verdict {
  std::string device;
  std::string why;
  static constexpr auto json() {
    return proto::record<Verdict>("Verdict", proto::field("device", &Verdict::device),
                                  proto::field("why", &Verdict::why));
  }
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct BadDevice {
  std::string device;
  std::string name;
  std::string reason;
  static constexpr auto json() {
    return proto::record<BadDevice>("BadDevice", proto::field("device", &BadDevice::device),
                                    proto::field("name", &BadDevice::name), proto::field("reason", &BadDevice::reason));
  }
  friend bool operator==(const BadDevice&, const BadDevice&) = default;
};

// Sent as the "probe" event, and the same record is what `probe` prints.
struct ProbeReport {
  std::string fingerprint;
  std::vector<std::string> fingerprint_parts;
  std::vector<DeviceInfo> devices;
  std::vector<std::string> ignored;
  std::vector<std::string> undriven_gpus;
  CpuInfo cpu;
  std::string plugin_dir;
  std::vector<std::string> plugins_loaded;
  std::vector<std::string> plugins_failed;
  bool vulkan_loader = false;
  std::vector<Calibration> calibration;
  std::vector<BadDevice> bad;
  Verdict verdict;
  bool from_cache = false;
  // Written as null when nothing is pending; the serving loop checks a loaded probe's
  // choice.pending before trying idle calibration.
  std::optional<std::string> pending;
  static constexpr auto json() {
    return proto::record<ProbeReport>(
        "ProbeReport", proto::field("fingerprint", &ProbeReport::fingerprint),
        proto::field("fingerprint_parts", &ProbeReport::fingerprint_parts),
        proto::field("devices", &ProbeReport::devices), proto::field("ignored", &ProbeReport::ignored),
        proto::field("undriven_gpus", &ProbeReport::undriven_gpus), proto::field("cpu", &ProbeReport::cpu),
        proto::field("plugin_dir", &ProbeReport::plugin_dir),
        proto::field("plugins_loaded", &ProbeReport::plugins_loaded),
        proto::field("plugins_failed", &ProbeReport::plugins_failed),
        proto::field("vulkan_loader", &ProbeReport::vulkan_loader),
        proto::field("calibration", &ProbeReport::calibration), proto::field("bad", &ProbeReport::bad),
        proto::field("verdict", &ProbeReport::verdict), proto::field("from_cache", &ProbeReport::from_cache),
        proto::field("pending", &ProbeReport::pending));
  }
};

// What `transcribe --json` prints; its reader takes runs[0].text.
struct TranscribeOutput {
  Ready ready;
  // A reader that takes runs[0].text needs at least one run here.
  std::vector<TranscribeResult> runs;
  static constexpr auto json() {
    return proto::record<TranscribeOutput>("TranscribeOutput", proto::field("ready", &TranscribeOutput::ready),
                                           proto::field("runs", &TranscribeOutput::runs));
  }
};

// ---- requests ----

struct LoadParams {
  // LoadParams has no json() of its own, so it is read only through Request::deserialize.
  std::string model_id;
  std::string model_path;
  std::optional<std::uint32_t> threads;  // none: the executor chooses
  DevicePreference device;
  std::optional<std::string> vad_model;
  std::string data_dir;
};

struct TranscribeParams {
  std::uint64_t id = 0;
  std::string wav;
  std::string language;
  std::string prompt;
  bool vad = false;
  static constexpr auto json() {
    // id and wav must be given; language, prompt and vad are marked or_default, so they can fall
    // back to an empty string, an empty string and false.
    return proto::struct_variant<TranscribeParams>(
        "Request::Transcribe", proto::field("id", &TranscribeParams::id), proto::field("wav", &TranscribeParams::wav),
        proto::field("language", &TranscribeParams::language).or_default(),
        proto::field("prompt", &TranscribeParams::prompt).or_default(),
        proto::field("vad", &TranscribeParams::vad).or_default());
  }
};

struct ProbeParams {
  std::string data_dir;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  // false unless the caller asks for calibration.
  bool calibrate = false;
  DevicePreference device;
};

namespace request {
struct Cancel {
  std::uint64_t id = 0;
  // The reader thread acts on Cancel itself and never queues it, so it can reach a transcription
  // that is queued or running.
  static constexpr auto json() { return proto::struct_variant<Cancel>("Request::Cancel", proto::field("id", &Cancel::id)); }
};
struct Ping {
  // Ping has no fields; the serving loop answers nothing to it and only restarts its idle clock.
  static constexpr auto json() { return proto::struct_variant<Ping>("Request::Ping"); }
};
struct Bye {
  static constexpr auto json() { return proto::struct_variant<Bye>("Request::Bye"); }
};
}  // namespace request

// The serving loop tells the alternatives apart with get_if and holds_alternative, so their order
// here matters only to the variant's own indices.
struct Request : std::variant<LoadParams, TranscribeParams, request::Cancel, ProbeParams, request::Ping, request::Bye> {
  using variant::variant;
  // One request from the reader's cursor: an object with "cmd" anywhere, or an array whose first
  // element is the command word and whose others stand for its keys in declaration order.
  [[nodiscard]] static qm::base::Result<Request> deserialize(proto::Reader& r);
};

// One line (without its newline): exactly one request, then only JSON white space.
[[nodiscard]] qm::base::Result<Request> parse_request(std::string_view line);

// ---- events ----

namespace event {
struct Hello {
  // serve fills protocol, pid and version explicitly; the defaults serve other constructions.
  std::uint32_t protocol = kProtocolVersion;
  std::uint32_t pid = 0;
  std::string version{kVersion};
  static constexpr auto json() {
    return proto::struct_variant<Hello>("Event::Hello", proto::field("protocol", &Hello::protocol),
                                        proto::field("pid", &Hello::pid), proto::field("version", &Hello::version));
  }
};
struct Progress {
  std::uint64_t id = 0;
  // A signed 32-bit percentage, passed on from the run's progress callback.
  std::int32_t pct = 0;
  static constexpr auto json() {
    return proto::struct_variant<Progress>("Event::Progress", proto::field("id", &Progress::id),
                                           proto::field("pct", &Progress::pct));
  }
};
struct Partial {
  std::uint64_t id = 0;
  // chunk counts the pieces done so far, and chunks is their total for this transcription.
  std::uint32_t chunk = 0;
  std::uint32_t chunks = 0;
  std::string text;
  std::int32_t pct = 0;
  static constexpr auto json() {
    return proto::struct_variant<Partial>("Event::Partial", proto::field("id", &Partial::id),
                                          proto::field("chunk", &Partial::chunk),
                                          proto::field("chunks", &Partial::chunks), proto::field("text", &Partial::text),
                                          proto::field("pct", &Partial::pct));
  }
};
struct Error {
  std::optional<std::uint64_t> id;  // none when the failure answers no request
  std::string message;
  static constexpr auto json() {
    return proto::struct_variant<Error>("Event::Error", proto::field("id", &Error::id),
                                        proto::field("message", &Error::message));
  }
};
struct Notice {
  std::string message;
  static constexpr auto json() {
    return proto::struct_variant<Notice>("Event::Notice", proto::field("message", &Notice::message));
  }
};
struct Bye {
  std::string reason;
  static constexpr auto json() { return proto::struct_variant<Bye>("Event::Bye", proto::field("reason", &Bye::reason)); }
};
}  // namespace event

// The tag words after "event" match the alternatives by position: hello to Hello, ready to Ready,
// result to TranscribeResult, probe to ProbeReport, and so on, so any new alternative needs its
// word at the same place.
struct Event : proto::TaggedVariant<event::Hello, Ready, event::Progress, TranscribeResult, event::Partial, event::Error,
                                    ProbeReport, event::Notice, event::Bye> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() {
    return proto::tagged_union<Event>("Event", "event", "hello", "ready", "progress", "result", "partial", "error",
                                      "probe", "notice", "bye");
  }
  // Compact, "event" first, no line break anywhere; the server adds the newline.
  std::string serialize() const;
};

// The answer to a line that does not read as a request.
event::Error bad_request(std::string_view reader_error);

// ---- the pretty form ----

// Two-space indentation, one member or element per line, ": " between key and value, empty
// objects and lists as {} and []; no final newline.

template <class T>
std::string pretty(const T& record) {
  // Goes through a proto value first, so any type with a json() descriptor prints the same way.
  return proto::to_pretty_json(proto::to_json_value(record));
}

}  // namespace qm::stt
