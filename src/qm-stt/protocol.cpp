/*
 * Turns one request line into a Request. A tagged union on the "cmd" key picks the record. Load
 * and probe lines keep `device` as a raw JSON value, and request_of converts it with
 * device_preference_from once the record has been read. device_preference_value writes a
 * preference in the same forms that device_preference_from accepts. Events are written with the
 * same record engine.
 */
#include "qm-stt/protocol.hpp"
#include "qm-proto/json_engine.hpp"

#include <fmt/format.h>

#include <utility>

namespace qm::stt {

namespace {

// device_preference_from casts a word's index straight to DevicePreference::Kind, so this order
// must match that enum's order.
constexpr std::string_view kPreferenceWords[] = {"auto", "cpu", "device"};

// The load and probe lines as they travel: the device preference is read as a JSON value first
// (a given null kept apart from a missing key) and checked after the record.
struct LoadLine {
  std::string model_id;
  std::string model_path;
  std::optional<std::uint32_t> threads;
  std::optional<proto::Value> device;
  std::optional<std::string> vad_model;
  std::string data_dir;
  static constexpr auto json() {
    return proto::struct_variant<LoadLine>(
        "Request::Load", proto::field("model_id", &LoadLine::model_id),
        proto::field("model_path", &LoadLine::model_path), proto::field("threads", &LoadLine::threads).or_default(),
        proto::field("device", &LoadLine::device).or_default().keep_null(),
        proto::field("vad_model", &LoadLine::vad_model).or_default(), proto::field("data_dir", &LoadLine::data_dir));
  }
};

struct ProbeLine {
  std::string data_dir;
  std::optional<std::string> model_id;
  std::optional<std::string> model_path;
  bool calibrate = false;
  std::optional<proto::Value> device;
  static constexpr auto json() {
    return proto::struct_variant<ProbeLine>(
        "Request::Probe", proto::field("data_dir", &ProbeLine::data_dir),
        proto::field("model_id", &ProbeLine::model_id).or_default(),
        proto::field("model_path", &ProbeLine::model_path).or_default(),
        proto::field("calibrate", &ProbeLine::calibrate).or_default(),
        proto::field("device", &ProbeLine::device).or_default().keep_null());
  }
};

struct RequestLine : proto::TaggedVariant<LoadLine, TranscribeParams, request::Cancel, ProbeLine, request::Ping,
                                          request::Bye> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() {
    // The tag names follow the order of the variant's alternatives, from LoadLine through
    // request::Bye.
    return proto::tagged_union<RequestLine>("Request", "cmd", "load", "transcribe", "cancel", "probe", "ping", "bye");
  }
};

// A missing key means automatic. A null that is present reaches device_preference_from and is
// refused, because it is neither a string nor a map.
[[nodiscard]] qm::base::Result<DevicePreference> preference_of(const std::optional<proto::Value>& given) {
  if (!given) return DevicePreference::automatic();
  auto read = device_preference_from(*given);
  if (!read) return base::fail(fmt::format("field `device`: {}", read.error()));
  return read;
}

// Only load and probe lines need converting. Every other record becomes a Request unchanged.
[[nodiscard]] qm::base::Result<Request> request_of(RequestLine&& line) {
  return std::visit(
      [](auto&& v) -> qm::base::Result<Request> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, LoadLine>) {
          auto device = preference_of(v.device);
          if (!device) return base::fail(std::move(device.error()));
          return Request(LoadParams{std::move(v.model_id), std::move(v.model_path), v.threads, std::move(*device),
                                    std::move(v.vad_model), std::move(v.data_dir)});
        } else if constexpr (std::same_as<V, ProbeLine>) {
          auto device = preference_of(v.device);
          if (!device) return base::fail(std::move(device.error()));
          return Request(ProbeParams{std::move(v.data_dir), std::move(v.model_id), std::move(v.model_path),
                                     v.calibrate, std::move(*device)});
        } else {
          return Request(std::move(v));
        }
      },
      static_cast<RequestLine::variant_type&&>(line));
}

}  // namespace

// The device case leaves the switch to build a one-key map: a device named "X" becomes {"device":
// "X"}.
proto::Value device_preference_value(const DevicePreference& p) {
  switch (p.kind) {
    case DevicePreference::Kind::automatic:
      return proto::Value("auto");
    case DevicePreference::Kind::cpu:
      return proto::Value("cpu");
    case DevicePreference::Kind::device:
      break;
  }
  return proto::Value(proto::Object{{"device", proto::Value(p.device)}});
}

// Accepted forms are "auto", "cpu", {"device": "<name>"}, {"auto": null} and {"cpu": null}. A bare
// "device" string and a map with any number of keys other than one are refused.
[[nodiscard]] qm::base::Result<DevicePreference> device_preference_from(const proto::Value& v) {
  auto word = [](std::string_view w) -> qm::base::Result<DevicePreference::Kind> {
    for (std::size_t i = 0; i < std::size(kPreferenceWords); ++i)
      if (kPreferenceWords[i] == w) return static_cast<DevicePreference::Kind>(i);
    return base::fail(proto::unknown_variant(w, kPreferenceWords));
  };
  if (v.is_string()) {
    auto kind = word(v.as_string());
    if (!kind) return base::fail(std::move(kind.error()));
    if (*kind == DevicePreference::Kind::device) return base::fail("invalid type: unit variant, expected newtype variant");
    return DevicePreference{*kind, {}};
  }
  if (!v.is_object()) {
    return base::fail(fmt::format("invalid type: {}, expected string or map", proto::detail::describe(v)));
  }
  const proto::Object& o = v.as_object();
  if (o.size() != 1) return base::fail("invalid value: map, expected map with a single key");
  const auto& [key, inner] = o.front();
  auto kind = word(key);
  if (!kind) return base::fail(std::move(kind.error()));
  if (*kind == DevicePreference::Kind::device) {
    if (!inner.is_string()) {
      return base::fail(fmt::format("invalid type: {}, expected a string", proto::detail::describe(inner)));
    }
    return DevicePreference::named(inner.as_string());
  }
  if (!inner.is_null()) {
    return base::fail(fmt::format("invalid type: {}, expected unit", proto::detail::describe(inner)));
  }
  return DevicePreference{*kind, {}};
}

// Unlike parse_request, this does not call finish, so any check for text after the record is left
// to the caller.
qm::base::Result<Request> Request::deserialize(proto::Reader& r) {
  RequestLine line;
  if (!proto::read_from(r, line)) return base::fail(r.error());
  return request_of(std::move(line));
}

// The line comes off a socket unchecked and may be quoted back in the refusal, so its strings
// must be UTF-8 as they are read.
[[nodiscard]] qm::base::Result<Request> parse_request(std::string_view line) {
  proto::Reader r(line, true);
  r.name_fields();
  RequestLine read;
  // The line is accepted only if the record reads and finish succeeds as well.
  if (!proto::read_from(r, read) || !r.finish()) return base::fail(r.error());
  return request_of(std::move(read));
}

std::string Event::serialize() const { return proto::to_json(*this); }

// Prefixes the reader's error with "bad request: " and leaves the event's first field empty.
event::Error bad_request(std::string_view reader_error) {
  return event::Error{std::nullopt, fmt::format("bad request: {}", reader_error)};
}

}  // namespace qm::stt

// The record engine's entry points for the records of the speech helper's protocol.
QM_JSON_UNION_ENTRY_POINTS(qm::stt::Event)
QM_JSON_ENTRY_POINTS(qm::stt::TranscribeOutput)
QM_JSON_ENTRY_POINTS(qm::stt::DeviceInfo)
QM_JSON_ENTRY_POINTS(qm::stt::Calibration)
QM_JSON_ENTRY_POINTS(qm::stt::BadDevice)
QM_JSON_ENTRY_POINTS(qm::stt::ProbeReport)
