// The TypeScript forms of the field tables: each field kind, presence, nesting and unions.
#include <gtest/gtest.h>

#include "qm-proto/ts_types.hpp"

namespace qm::proto {
namespace {

// An enumeration with words appears as a union of its words, inline wherever it is used.
enum class Shade : std::uint8_t { light, dark };
inline constexpr std::string_view kShadeWords[] = {"light", "dark"};
QM_ENUM_WORDS(Shade, kShadeWords)

struct Inner {
  std::string name;
  static constexpr auto json() { return record<Inner>("Inner", field("name", &Inner::name)); }
};

// One member per mapping. A plain optional is `T | null` with no `?`. or_default or omit_if_absent
// adds `?`. An optional Value stays `unknown` without `| null`, and an array of the enumeration is
// parenthesized.
struct Outer {
  std::uint64_t count = 0;
  bool on = false;
  Value any;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<Inner> inners;
  std::vector<Shade> shades;
  Shade shade{};
  std::optional<Value> extra;
  static constexpr auto json() {
    return record<Outer>("Outer", field("count", &Outer::count), field("on", &Outer::on), field("any", &Outer::any),
                         field("note", &Outer::note), field("hint", &Outer::hint).or_default(),
                         field("inners", &Outer::inners).omit_if_absent(), field("shades", &Outer::shades),
                         field("shade", &Outer::shade), field("extra", &Outer::extra).or_default());
  }
};

// A variant with no fields, rendered inline as `{}` after its tag.
struct Ping {
  static constexpr auto json() { return struct_variant<Ping>("Msg::Ping"); }
};
// Tag key "type"; the words follow the alternatives' order, so Inner is "inner" and Ping is
// "ping".
struct Msg : TaggedVariant<Inner, Ping> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() { return tagged_union<Msg>("Msg", "type", "inner", "ping"); }
};

TEST(TsTypes, FieldsPresenceNestingAndUnions) {
  TsTypes ts;
  ts.add<Outer>();
  ts.add<Msg>();
  // Outer is already declared, so this adds nothing.
  ts.add<Outer>();  // declared once
  ts.add_as<std::vector<Inner>>("Inners");
  // name_of returns the inline array form for the vector and the bare name for Inner; keys are
  // written quoted.
  ts.add_map("Kinds", {{"one.kind", ts.name_of<Inner>()}, {"many", ts.name_of<std::vector<Shade>>()}});
  EXPECT_EQ(ts.text(),
            "export type Inner = {\n  name: string;\n};\n\n"
            "export type Outer = {\n"
            "  count: number;\n"
            "  on: boolean;\n"
            "  any: unknown;\n"
            "  note: string | null;\n"
            "  hint?: string | null;\n"
            "  inners?: Inner[];\n"
            "  shades: (\"light\" | \"dark\")[];\n"
            "  shade: \"light\" | \"dark\";\n"
            "  extra?: unknown;\n"
            "};\n\n"
            "export type Msg =\n"
            "  | { type: \"inner\" } & Inner\n"
            "  | { type: \"ping\" } & {};\n\n"
            "export type Inners = Inner[];\n\n"
            "export type Kinds = {\n  \"one.kind\": Inner;\n  \"many\": (\"light\" | \"dark\")[];\n};\n\n");
}

}  // namespace
}  // namespace qm::proto
