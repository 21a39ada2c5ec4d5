// The speech helper's request lines, event bytes and pretty documents.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qm-stt/protocol.hpp"

namespace qm::stt {
namespace {

// One row per line. An empty error means the line must parse, and check, if set, looks at the
// result; otherwise parsing must fail with exactly that text.
struct RequestCase {
  std::string line;
  std::string error;                           // empty: the line reads
  std::function<void(const Request&)> check;  // what it reads as
};

// Flags a wrong alternative, then hands back a static default T in its place. The check can go on
// without a failing std::get, and the reference stays valid after return.
template <class T>
const T& as(const Request& r) {
  EXPECT_TRUE(std::holds_alternative<T>(r));
  static const T empty{};
  return std::holds_alternative<T>(r) ? std::get<T>(r) : empty;
}

// Only the alternative is checked.
void is_ping(const Request& r) { as<request::Ping>(r); }

// want is captured by value because the check runs after this function returns.
std::function<void(const Request&)> load_device(DevicePreference want) {
  return [want](const Request& r) { EXPECT_EQ(as<LoadParams>(r).device, want); };
}

// nullopt stands for a threads key that is absent or null.
std::function<void(const Request&)> load_threads(std::optional<std::uint32_t> want) {
  return [want](const Request& r) { EXPECT_EQ(as<LoadParams>(r).threads, want); };
}

// Besides the object form, a request may be an array led by the command word. Whitespace after the
// value is allowed; any other trailing text is not.
TEST(RequestLine, ReadsByTheTable) {
  // These are the four keys each load needs; cases add more before the closing brace.
  const std::string load = R"("cmd":"load","model_id":"base","model_path":"/m/base.bin","data_dir":"/d")";
  // Errors about cmd or about the JSON itself carry a position, while field errors name the field
  // instead. The column is where reading stopped, for example 8 for {"id":7} and 2 for {}, the
  // closing brace.
  const std::vector<RequestCase> cases = {
      // The command word and extra keys.
      {R"({"cmd":"ping"})", "", is_ping},
      {R"({"x":[1,{"y":null}],"cmd":"ping","id":"anything"})", "", is_ping},
      {R"({"cmd":"bye","reason":3})", "", [](const Request& r) { as<request::Bye>(r); }},
      {R"({"id":7})", "missing field `cmd` at line 1 column 8", {}},
      {R"({})", "missing field `cmd` at line 1 column 2", {}},
      {R"({"cmd":"dance"})",
       "unknown variant `dance`, expected one of `load`, `transcribe`, `cancel`, `probe`, `ping`, `bye` at line 1 "
       "column 14",
       {}},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8", {}},
      // Transcribe: defaults and required keys.
      {R"({"cmd":"transcribe","id":7,"wav":"/r.wav"})", "",
       [](const Request& r) {
         const auto& t = as<TranscribeParams>(r);
         EXPECT_EQ(t.id, 7u);
         EXPECT_EQ(t.wav, "/r.wav");
         // Absent language and prompt default to empty, and absent vad to false.
         EXPECT_EQ(t.language, "");
         EXPECT_EQ(t.prompt, "");
         EXPECT_FALSE(t.vad);
       }},
      {R"({"cmd":"transcribe","id":7,"wav":"/r.wav","language":"de","prompt":"p","vad":true,"later":1})", "",
       [](const Request& r) {
         // Given values override the defaults, and the unknown later key is skipped.
         const auto& t = as<TranscribeParams>(r);
         EXPECT_EQ(t.language, "de");
         EXPECT_EQ(t.prompt, "p");
         EXPECT_TRUE(t.vad);
       }},
      {R"({"cmd":"transcribe","id":7})", "missing field `wav`", {}},
      {R"({"cmd":"transcribe","wav":"/r.wav"})", "missing field `id`", {}},
      {R"({"cmd":"transcribe","id":-7,"wav":"/r.wav"})", "field `id`: invalid value: integer `-7`, expected u64", {}},
      {R"({"cmd":"transcribe","id":7.5,"wav":"/r.wav"})", "field `id`: invalid type: floating point `7.5`, expected u64", {}},
      {R"({"cmd":"transcribe","id":"7","wav":"/r.wav"})", "field `id`: invalid type: string \"7\", expected u64", {}},
      {R"({"cmd":"transcribe","id":7,"wav":null})", "field `wav`: invalid type: unit value, expected a string", {}},
      {R"({"cmd":"cancel","id":3})", "", [](const Request& r) { EXPECT_EQ(as<request::Cancel>(r).id, 3u); }},
      {R"({"cmd":"cancel"})", "missing field `id`", {}},
      // Load: the device forms.
      {"{" + load + "}", "",
       [](const Request& r) {
         const auto& l = as<LoadParams>(r);
         EXPECT_EQ(l.model_id, "base");
         EXPECT_EQ(l.model_path, "/m/base.bin");
         EXPECT_EQ(l.data_dir, "/d");
         EXPECT_EQ(l.threads, std::nullopt);
         // No device key means automatic; threads and vad_model stay absent.
         EXPECT_EQ(l.device, DevicePreference::automatic());
         EXPECT_EQ(l.vad_model, std::nullopt);
       }},
      {"{" + load + R"(,"device":{"device":"Vulkan0"}})", "", load_device(DevicePreference::named("Vulkan0"))},
      {"{" + load + R"(,"device":"cpu"})", "", load_device(DevicePreference::cpu())},
      {"{" + load + R"(,"device":"auto"})", "", load_device(DevicePreference::automatic())},
      {"{" + load + R"(,"device":{"cpu":null}})", "", load_device(DevicePreference::cpu())},
      {"{" + load + R"(,"device":{"auto":null}})", "", load_device(DevicePreference::automatic())},
      {"{" + load + R"(,"device":"Vulkan0"})", "field `device`: unknown variant `Vulkan0`, expected one of `auto`, `cpu`, `device`", {}},
      {"{" + load + R"(,"device":"device"})", "field `device`: invalid type: unit variant, expected newtype variant", {}},
      {"{" + load + R"(,"device":{"gpu":null}})", "field `device`: unknown variant `gpu`, expected one of `auto`, `cpu`, `device`", {}},
      {"{" + load + R"(,"device":{"device":"a","cpu":null}})", "field `device`: invalid value: map, expected map with a single key", {}},
      {"{" + load + R"(,"device":{"cpu":1}})", "field `device`: invalid type: integer `1`, expected unit", {}},
      {"{" + load + R"(,"device":{"device":null}})", "field `device`: invalid type: unit value, expected a string", {}},
      {"{" + load + R"(,"device":null})", "field `device`: invalid type: unit value, expected string or map", {}},
      // Load: the thread count.
      {"{" + load + R"(,"threads":4})", "", load_threads(4u)},
      {"{" + load + R"(,"threads":null})", "", load_threads(std::nullopt)},
      {"{" + load + R"(,"threads":-1})", "field `threads`: invalid value: integer `-1`, expected u32", {}},
      {"{" + load + R"(,"threads":2.5})", "field `threads`: invalid type: floating point `2.5`, expected u32", {}},
      {"{" + load + R"(,"threads":4294967296})", "field `threads`: invalid value: integer `4294967296`, expected u32", {}},
      {R"({"cmd":"load","model_id":"base","data_dir":"/d"})", "missing field `model_path`", {}},
      {R"({"cmd":"load","model_id":null,"model_path":"/m","data_dir":"/d"})", "field `model_id`: invalid type: unit value, expected a string",
       {}},
      // Probe.
      {R"({"cmd":"probe","data_dir":"/d"})", "",
       [](const Request& r) {
         const auto& p = as<ProbeParams>(r);
         EXPECT_EQ(p.data_dir, "/d");
         EXPECT_EQ(p.model_id, std::nullopt);
         EXPECT_EQ(p.model_path, std::nullopt);
         EXPECT_FALSE(p.calibrate);
         // Probe defaults to no model, no calibration and automatic choice.
         EXPECT_EQ(p.device, DevicePreference::automatic());
       }},
      {R"({"cmd":"probe","data_dir":"/d","model_id":"m","calibrate":true,"device":{"device":"NVIDIA"}})", "",
       [](const Request& r) {
         const auto& p = as<ProbeParams>(r);
         EXPECT_EQ(p.model_id, "m");
         EXPECT_TRUE(p.calibrate);
         EXPECT_EQ(p.device, DevicePreference::named("NVIDIA"));
       }},
      {R"({"cmd":"probe"})", "missing field `data_dir`", {}},
      // Keys given twice.
      {R"({"cmd":"cancel","id":1,"id":2})", "duplicate field `id`", {}},
      {R"({"cmd":"ping","cmd":"bye"})", "duplicate field `cmd` at line 1 column 19", {}},
      {"{" + load + R"(,"device":"cpu","device":"cpu"})", "duplicate field `device`", {}},
      // The array form: the command word, then the keys in declaration order.
      {R"(["ping"])", "", is_ping},
      {R"(["transcribe",7,"/r.wav"])", "",
       [](const Request& r) {
         // In the array form, values follow the field order after the command word: id, then wav.
         EXPECT_EQ(as<TranscribeParams>(r).id, 7u);
         EXPECT_EQ(as<TranscribeParams>(r).wav, "/r.wav");
       }},
      {R"(["load","base","/m.bin",null,{"device":"Vulkan1"},null,"/d"])", "",
       [](const Request& r) {
         // The device sits at the fourth value and data_dir at the sixth; the nulls fill optional
         // fields.
         EXPECT_EQ(as<LoadParams>(r).device, DevicePreference::named("Vulkan1"));
         EXPECT_EQ(as<LoadParams>(r).data_dir, "/d");
       }},
      {R"(["transcribe",-1,"/r.wav"])", "field `id`: invalid value: integer `-1`, expected u64", {}},
      {R"(["cancel"])", "invalid length 0, expected struct variant Request::Cancel with 1 element", {}},
      {R"([])", "missing field `cmd` at line 1 column 2", {}},
      {R"(["fly",1])",
       "unknown variant `fly`, expected one of `load`, `transcribe`, `cancel`, `probe`, `ping`, `bye` at line 1 column 6",
       {}},
      // Not one JSON object or array.
      {R"({"cmd":"ping"} )", "", is_ping},
      {"{\"cmd\":\"ping\"}\t\r\n ", "", is_ping},
      {R"({"cmd":"ping"} {"cmd":"ping"})", "trailing characters at line 1 column 16", {}},
      {R"({"cmd":"ping"}x)", "trailing characters at line 1 column 15", {}},
      {R"({"cmd":"pi)", "EOF while parsing a string at line 1 column 10", {}},
      {"", "EOF while parsing a value at line 1 column 0", {}},
      {"hello", "expected value at line 1 column 1", {}},
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1", {}},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 6", {}},
      {"{\"cmd\":\"ping\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 21", {}},
  };
  // Each failing line must also give an error event with a null id, whose message is bad request:
  // plus the parse error, escaped by to_json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_request(c.line);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is never
      // read from a success.
      ASSERT_TRUE(r) << r.error();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(Event(bad_request(r.error())).serialize(),
                R"({"event":"error","id":null,"message":)" + proto::to_json(proto::Value("bad request: " + c.error)) +
                    "}");
    }
  }
}

// The CPU has no GPU ordinal. The GPU's name holds quotes to test escaping, and it has ordinal 0.
DeviceInfo cpu_device() { return {"CPU", "AMD Ryzen 7 5800U", "CPU", DeviceKind::cpu, 6000, 15000, std::nullopt}; }
DeviceInfo gpu_device() { return {"Vulkan0", "Radeon \"Vega\"", "Vulkan", DeviceKind::igpu, 512, 2048, 0}; }

// requested names Vulkan0 while the device is the CPU, so both are written separately. cpu_variant
// stays unset and writes as null.
Ready sample_ready() {
  Ready r;
  r.model_id = "base.en";
  r.device = cpu_device();
  r.requested = device_preference_value(DevicePreference::named("Vulkan0"));
  r.why = "no usable gpu";
  r.load_ms = 120;
  r.threads = 4;
  r.notices = {"vulkan0: 512 MB free, 700 needed"};
  r.rss_kb = 300000;
  return r;
}

// The text mixes a newline, quotes, a backslash, a tab, bytes 0x01, 0x1f and 0x7f, and non-ASCII
// characters. The second segment has end_ms -1 and empty text.
TranscribeResult sample_result() {
  TranscribeResult t;
  t.id = 9;
  t.text = "line one\nline \"two\" \\ tab\t\x01\x1f\x7f é ✓";
  t.segments = {{0, 1500, "line one"}, {1500, -1, ""}};
  t.timings = {3000, 0, 800, 900};
  t.device = cpu_device();
  t.rss_kb = 310000;
  t.peak_rss_kb = 320000;
  return t;
}

// There are two devices, one failed calibration, one bad device and a verdict. ignored,
// undriven_gpus and plugins_failed stay empty and pending unset, so they write as [] and null.
ProbeReport sample_probe() {
  ProbeReport p;
  p.fingerprint = "ab12";
  p.fingerprint_parts = {"kernel 6.1", "note: no gpu"};
  p.devices = {cpu_device(), gpu_device()};
  p.cpu = {"AMD Ryzen 7 5800U", 8, 16, 15000, std::nullopt, true};
  p.plugin_dir = "/usr/lib/qm";
  p.plugins_loaded = {"CPU"};
  p.vulkan_loader = true;
  p.calibration = {{"CPU", "cpu", DeviceKind::cpu, 900, 1200, "base", std::nullopt},
                   {"Vulkan0", "vega", DeviceKind::igpu, 0, 0, "base", "timed out"}};
  p.bad = {{"Vulkan1", "old", "hung"}};
  p.verdict = {"CPU", "faster"};
  return p;
}

// Each event is written on one line with keys in a fixed order, absent optionals as null and empty
// lists as [].
TEST(EventLine, BytesInKeyOrderWithEveryNull) {
  const std::string cpu =
      R"({"id":"CPU","name":"AMD Ryzen 7 5800U","backend":"CPU","kind":"cpu","memory_free_mb":6000,)"
      R"("memory_total_mb":15000,"gpu_ordinal":null})";
  const std::string gpu =
      R"({"id":"Vulkan0","name":"Radeon \"Vega\"","backend":"Vulkan","kind":"igpu","memory_free_mb":512,)"
      R"("memory_total_mb":2048,"gpu_ordinal":0})";
  struct Case {
    Event event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {event::Hello{1, 4242, "0.1.0"}, R"({"event":"hello","protocol":1,"pid":4242,"version":"0.1.0"})"},
      {sample_ready(),
       R"({"event":"ready","model_id":"base.en","device":)" + cpu +
           R"(,"requested":{"device":"Vulkan0"},"why":"no usable gpu","load_ms":120,"cpu_variant":null,"threads":4,)"
           R"("notices":["vulkan0: 512 MB free, 700 needed"],"rss_kb":300000})"},
      {event::Progress{9, -1}, R"({"event":"progress","id":9,"pct":-1})"},
      {sample_result(),
       R"({"event":"result","id":9,"text":"line one\nline \"two\" \\ tab\t\u0001\u001f)"
       "\x7f é ✓"
       R"(","segments":[{"start_ms":0,"end_ms":1500,"text":"line one"},{"start_ms":1500,"end_ms":-1,"text":""}],)"
       R"("timings":{"audio_ms":3000,"vad_ms":0,"decode_ms":800,"total_ms":900},"device":)" +
           cpu + R"(,"cpu_rerun":null,"vad_used":false,"rss_kb":310000,"peak_rss_kb":320000})"},
      {event::Partial{9, 2, 6, "chunk\r\b\f", 33},
       R"({"event":"partial","id":9,"chunk":2,"chunks":6,"text":"chunk\r\b\f","pct":33})"},
      {event::Error{std::nullopt, "bad request: missing field `cmd`"},
       R"({"event":"error","id":null,"message":"bad request: missing field `cmd`"})"},
      {event::Error{18446744073709551615u, "cancelled"},
       R"({"event":"error","id":18446744073709551615,"message":"cancelled"})"},
      {sample_probe(),
       R"({"event":"probe","fingerprint":"ab12","fingerprint_parts":["kernel 6.1","note: no gpu"],"devices":[)" + cpu +
           "," + gpu +
           R"(],"ignored":[],"undriven_gpus":[],"cpu":{"name":"AMD Ryzen 7 5800U","physical_cores":8,)"
           R"("logical_cores":16,"ram_mb":15000,"variant":null,"avx2":true},"plugin_dir":"/usr/lib/qm",)"
           R"("plugins_loaded":["CPU"],"plugins_failed":[],"vulkan_loader":true,"calibration":[{"device":"CPU",)"
           R"("name":"cpu","kind":"cpu","ms":900,"warmup_ms":1200,"model_id":"base","error":null},)"
           R"({"device":"Vulkan0","name":"vega","kind":"igpu","ms":0,"warmup_ms":0,"model_id":"base",)"
           R"("error":"timed out"}],"bad":[{"device":"Vulkan1","name":"old","reason":"hung"}],)"
           R"("verdict":{"device":"CPU","why":"faster"},"from_cache":false,"pending":null})"},
      {event::Notice{"vulkan0 failed; using the cpu"}, R"({"event":"notice","message":"vulkan0 failed; using the cpu"})"},
      {event::Bye{"idle"}, R"({"event":"bye","reason":"idle"})"},
  };
  for (const auto& c : cases) {
    const std::string line = c.event.serialize();
    EXPECT_EQ(line, c.line);
    // A newline in a text field must be escaped, never written raw, so one event stays one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // A written line reads back to the same bytes.
    auto back = proto::read_json<Event>(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(back->serialize(), line);
  }
}

TEST(EventLine, EveryControlCharacterEscapedInLowerCaseHex) {
  std::string text;
  // All 32 bytes below 0x20, NUL included, which std::string can hold.
  for (int c = 0; c < 0x20; ++c) text.push_back(static_cast<char>(c));
  const std::string line = Event(event::Notice{text}).serialize();
  EXPECT_EQ(line,
            R"({"event":"notice","message":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r)"
            R"(\u000e\u000f\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
            R"(\u001e\u001f"})");
}

// automatic and cpu are bare strings; a named device is an object with one device key.
TEST(DevicePreferenceForm, WritesTheThreeForms) {
  EXPECT_EQ(proto::to_json(device_preference_value(DevicePreference::automatic())), R"("auto")");
  EXPECT_EQ(proto::to_json(device_preference_value(DevicePreference::cpu())), R"("cpu")");
  EXPECT_EQ(proto::to_json(device_preference_value(DevicePreference::named("Vulkan0"))), R"({"device":"Vulkan0"})");
}

// The pretty document has no event key, indents by two spaces and keeps the key order of the event
// lines.
TEST(PrettyForm, TranscribeOutputGolden) {
  TranscribeOutput out;
  out.ready = sample_ready();
  out.ready.device = gpu_device();
  out.ready.requested = device_preference_value(DevicePreference::automatic());
  // Notices are emptied so the golden shows [] on one line.
  out.ready.notices.clear();
  TranscribeResult run;
  run.id = 0;
  run.text = "hello\n";
  run.segments = {{0, 900, "hello"}};
  run.timings = {900, 10, 200, 260};
  run.device = gpu_device();
  // cpu_rerun is set, so it is written as a string instead of null.
  run.cpu_rerun = "gpu hang";
  run.vad_used = true;
  run.rss_kb = 1;
  run.peak_rss_kb = 2;
  out.runs = {run};
  const std::string expected = R"({
  "ready": {
    "model_id": "base.en",
    "device": {
      "id": "Vulkan0",
      "name": "Radeon \"Vega\"",
      "backend": "Vulkan",
      "kind": "igpu",
      "memory_free_mb": 512,
      "memory_total_mb": 2048,
      "gpu_ordinal": 0
    },
    "requested": "auto",
    "why": "no usable gpu",
    "load_ms": 120,
    "cpu_variant": null,
    "threads": 4,
    "notices": [],
    "rss_kb": 300000
  },
  "runs": [
    {
      "id": 0,
      "text": "hello\n",
      "segments": [
        {
          "start_ms": 0,
          "end_ms": 900,
          "text": "hello"
        }
      ],
      "timings": {
        "audio_ms": 900,
        "vad_ms": 10,
        "decode_ms": 200,
        "total_ms": 260
      },
      "device": {
        "id": "Vulkan0",
        "name": "Radeon \"Vega\"",
        "backend": "Vulkan",
        "kind": "igpu",
        "memory_free_mb": 512,
        "memory_total_mb": 2048,
        "gpu_ordinal": 0
      },
      "cpu_rerun": "gpu hang",
      "vad_used": true,
      "rss_kb": 1,
      "peak_rss_kb": 2
    }
  ]
})";
  EXPECT_EQ(pretty(out), expected);
  // The hub's reader takes runs[0].text from the same document.
  auto back = proto::json_value_from_str(expected);
  ASSERT_TRUE(back);
  // The text keeps its trailing newline through the pretty form.
  EXPECT_EQ(back->find("runs")->as_array()[0].find("text")->as_string(), "hello\n");
  EXPECT_EQ(proto::to_json(*back), proto::to_json(out));
}

// Empty objects and arrays stay as {} and []. Each nesting level indents two more spaces, arrays
// inside arrays too.
TEST(PrettyForm, EmptyContainersAndNestedLists) {
  proto::Value v(proto::Object{{"a", proto::Value(proto::Object{})},
                               {"b", proto::Value(proto::Value::Array{})},
                               {"c", proto::Value(proto::Value::Array{proto::Value(proto::Value::Array{proto::Value(1)}),
                                                                      proto::Value(nullptr)})}});
  EXPECT_EQ(proto::to_pretty_json(v), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    [\n      1\n    ],\n    null\n  ]\n}");
  // A lone empty object has no newline at all.
  EXPECT_EQ(proto::to_pretty_json(proto::Value(proto::Object{})), "{}");
}

}  // namespace
}  // namespace qm::stt
