#pragma once
// The arguments of the hub's operations as records: one field table per operation gives the
// hub's reader and the web client's generated types, beside the results (results.hpp).
//
// Arguments are read leniently, as a client of any age may send them: unknown keys are ignored,
// and a value of another JSON type counts as absent. By member type:
//   std::string, bool, std::uint64_t (plain field)  required: else "{name} is required"
//   bool (.or_default())                            a flag: true only when given as true
//   std::optional<std::string>                       a JSON string, else absent
//   std::optional<std::uint64_t>                     a non-negative integer without fraction or exponent, else absent
//   std::vector<std::string> (.or_default())         the strings of a JSON array, other elements skipped
//   Count<Default, Most>                             an integer as above capped at Most, else Default
// Optional members carry .or_default() so that the generated type lets them be left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "qm-base/expected.hpp"
#include "qm-proto/json_record.hpp"

namespace qm::proto {

class TsTypes;

// A number of things to show, with its default and its cap.
template <std::uint64_t Default, std::uint64_t Most>
struct Count {
  static constexpr std::string_view ts_type = "number";
  static constexpr std::uint64_t most = Most;
  std::uint64_t value = Default;
  bool operator==(const Count&) const = default;
};

namespace detail {
template <class T>
struct is_count : std::false_type {};
template <std::uint64_t D, std::uint64_t M>
struct is_count<Count<D, M>> : std::true_type {};

template <class T, class M>
[[nodiscard]] bool read_argument(const Value* v, const Field<T, M>& f, M& out, std::string& missing) {
  auto is_u64 = [](const Value* x) { return x && x->kind() == Value::Kind::u64; };
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v || !v->is_string()) return missing = f.name, false;
    out = v->as_string();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (f.defaulted) {
      out = v && v->is_bool() && v->as_bool();
    } else {
      if (!v || !v->is_bool()) return missing = f.name, false;
      out = v->as_bool();
    }
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (!is_u64(v)) return missing = f.name, false;
    out = v->as_u64();
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (v && v->is_string()) out = v->as_string();
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    if (is_u64(v)) out = v->as_u64();
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (v && v->is_array())
      for (const auto& e : v->as_array())
        if (e.is_string()) out.push_back(e.as_string());
  } else if constexpr (is_count<M>::value) {
    if (is_u64(v)) out.value = std::min(v->as_u64(), M::most);
  } else {
    static_assert(sizeof(M) == 0, "an argument type with no reading rule");
  }
  return true;
}
}  // namespace detail

// The arguments of one call; the refusal names the first required argument that is missing or of
// another type, in table order: "{name} is required".
template <JsonRecord T>
[[nodiscard]] qm::base::Result<T> read_arguments(const Value& args) {
  T out{};
  std::string missing;
  const bool ok = std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const Value* v = args.is_object() ? args.as_object().find(fd.name) : nullptr;
          return detail::read_argument(v, fd, out.*(fd.member), missing);
        };
        (void)one;
        return (one(f) && ...);
      },
      T::json().fields);
  if (!ok) return qm::base::unexpected(std::string(missing) + " is required");
  return out;
}

// ---- the operations' arguments ----

// status, snapshot, pane.list, device.list, approval.list.
struct NoArgs {
  static constexpr auto json() { return record<NoArgs>("NoArgs"); }
};

// stop: "all" true wins over a conversation; the handler refuses neither.
struct StopArgs {
  bool all = false;
  std::optional<std::string> conversation;
  static constexpr auto json() {
    return record<StopArgs>("StopArgs", field("all", &StopArgs::all).or_default(),
                            field("conversation", &StopArgs::conversation).or_default());
  }
};

// message.send.
struct MessageSendArgs {
  std::string conversation;
  std::string text;
  std::optional<std::string> trust;  // "owner-typed" (when absent) or "forwarded"
  std::vector<std::string> files;
  static constexpr auto json() {
    return record<MessageSendArgs>("MessageSendArgs", field("conversation", &MessageSendArgs::conversation),
                                   field("text", &MessageSendArgs::text),
                                   field("trust", &MessageSendArgs::trust).or_default(),
                                   field("files", &MessageSendArgs::files).or_default());
  }
};

// mode.set. The mode is required too, but refused only after the conversation was found.
struct ModeSetArgs {
  std::string conversation;
  std::optional<std::string> mode;
  Count<10, 120> minutes;
  static constexpr auto json() {
    return record<ModeSetArgs>("ModeSetArgs", field("conversation", &ModeSetArgs::conversation),
                               field("mode", &ModeSetArgs::mode).or_default(),
                               field("minutes", &ModeSetArgs::minutes).or_default());
  }
};

// pane.read.
struct PaneReadArgs {
  std::uint64_t tab = 0;
  Count<60, 2000> lines;
  static constexpr auto json() {
    return record<PaneReadArgs>("PaneReadArgs", field("tab", &PaneReadArgs::tab),
                                field("lines", &PaneReadArgs::lines).or_default());
  }
};

// audit.tail.
struct AuditTailArgs {
  Count<100, 500> limit;
  std::optional<std::uint64_t> after;
  static constexpr auto json() {
    return record<AuditTailArgs>("AuditTailArgs", field("limit", &AuditTailArgs::limit).or_default(),
                                 field("after", &AuditTailArgs::after).or_default());
  }
};

// file.ticket: "put" names a conversation, "get" a file id; the handler checks which it needs.
struct FileTicketArgs {
  std::optional<std::string> kind;
  std::optional<std::string> conversation;
  std::optional<std::string> id;
  static constexpr auto json() {
    return record<FileTicketArgs>("FileTicketArgs", field("kind", &FileTicketArgs::kind).or_default(),
                                  field("conversation", &FileTicketArgs::conversation).or_default(),
                                  field("id", &FileTicketArgs::id).or_default());
  }
};

// device.revoke and conversation.close: the one thing they act on.
struct IdArgs {
  std::string id;
  static constexpr auto json() { return record<IdArgs>("IdArgs", field("id", &IdArgs::id)); }
};

// device.narrow.
struct DeviceNarrowArgs {
  std::string id;
  std::vector<std::string> scope;
  static constexpr auto json() {
    return record<DeviceNarrowArgs>("DeviceNarrowArgs", field("id", &DeviceNarrowArgs::id),
                                    field("scope", &DeviceNarrowArgs::scope).or_default());
  }
};

// approval.answer; the signature (base64url) counts only for a device.
struct ApprovalAnswerArgs {
  std::string id;
  std::string hash;
  bool allow = false;
  std::optional<std::string> signature;
  static constexpr auto json() {
    return record<ApprovalAnswerArgs>("ApprovalAnswerArgs", field("id", &ApprovalAnswerArgs::id),
                                      field("hash", &ApprovalAnswerArgs::hash),
                                      field("allow", &ApprovalAnswerArgs::allow),
                                      field("signature", &ApprovalAnswerArgs::signature).or_default());
  }
};

// conversation.new: target "claude" (when absent), "pane" (with "pane") or "ploverd".
struct ConversationNewArgs {
  std::optional<std::string> target;
  std::optional<std::uint64_t> pane;
  std::optional<std::string> title;
  std::optional<std::string> profile;
  static constexpr auto json() {
    return record<ConversationNewArgs>("ConversationNewArgs",
                                       field("target", &ConversationNewArgs::target).or_default(),
                                       field("pane", &ConversationNewArgs::pane).or_default(),
                                       field("title", &ConversationNewArgs::title).or_default(),
                                       field("profile", &ConversationNewArgs::profile).or_default());
  }
};

// conversation.bind: target "pane" (when absent, with "pane") or "claude".
struct ConversationBindArgs {
  std::string id;
  std::optional<std::string> target;
  std::optional<std::uint64_t> pane;
  static constexpr auto json() {
    return record<ConversationBindArgs>("ConversationBindArgs", field("id", &ConversationBindArgs::id),
                                        field("target", &ConversationBindArgs::target).or_default(),
                                        field("pane", &ConversationBindArgs::pane).or_default());
  }
};

// conversation.list.
struct ConversationListArgs {
  bool include_closed = false;
  static constexpr auto json() {
    return record<ConversationListArgs>("ConversationListArgs",
                                        field("includeClosed", &ConversationListArgs::include_closed).or_default());
  }
};

// conversation.history.
struct ConversationHistoryArgs {
  std::string id;
  Count<200, 1000> limit;
  static constexpr auto json() {
    return record<ConversationHistoryArgs>("ConversationHistoryArgs", field("id", &ConversationHistoryArgs::id),
                                           field("limit", &ConversationHistoryArgs::limit).or_default());
  }
};

// The argument types under their names, and the map from operation name to its arguments, for
// the TypeScript generator.
void add_argument_types(TsTypes& ts);
// The operations the map names, in its order.
std::vector<std::string_view> argument_operation_names();

}  // namespace qm::proto
