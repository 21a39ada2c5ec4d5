/*
 * Lists each hub operation once, together with a function that names the record holding its
 * arguments. Both the list of operation names and the "OpArgs" map for the TypeScript generator
 * are built from that one table, so they keep its order.
 */
#include "qm-proto/arguments.hpp"

#include "qm-proto/ts_types.hpp"

namespace qm::proto {

namespace {

// The type name comes through a function, so each record's name is asked of the TsTypes passed in
// when the map is built.
struct Entry {
  std::string_view op;
  std::string (*type)(TsTypes&);
};

template <class T>
std::string name_in(TsTypes& ts) {
  return ts.name_of<T>();
}

// Every operation and the record of its arguments.
constexpr Entry kOperations[] = {
    {"status", name_in<NoArgs>},
    {"snapshot", name_in<NoArgs>},
    {"stop", name_in<StopArgs>},
    {"mode.set", name_in<ModeSetArgs>},
    {"pane.list", name_in<NoArgs>},
    {"pane.read", name_in<PaneReadArgs>},
    {"audit.tail", name_in<AuditTailArgs>},
    {"device.list", name_in<NoArgs>},
    {"file.ticket", name_in<FileTicketArgs>},
    {"message.send", name_in<MessageSendArgs>},
    {"approval.list", name_in<NoArgs>},
    {"device.revoke", name_in<IdArgs>},
    {"device.narrow", name_in<DeviceNarrowArgs>},
    {"approval.answer", name_in<ApprovalAnswerArgs>},
    {"conversation.new", name_in<ConversationNewArgs>},
    {"conversation.list", name_in<ConversationListArgs>},
    {"conversation.bind", name_in<ConversationBindArgs>},
    {"conversation.close", name_in<IdArgs>},
    {"conversation.history", name_in<ConversationHistoryArgs>},
};

}  // namespace

// Gives the names in table order, 19 of them, with the same order as the map.
std::vector<std::string_view> argument_operation_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kOperations) out.push_back(e.op);
  return out;
}

void add_argument_types(TsTypes& ts) {
  std::vector<std::pair<std::string, std::string>> map;
  // One pair per table entry: several operations share NoArgs or IdArgs, so the same type name
  // appears under more than one operation.
  for (const auto& e : kOperations) map.emplace_back(std::string(e.op), e.type(ts));
  ts.add_map("OpArgs", map);
}

}  // namespace qm::proto
