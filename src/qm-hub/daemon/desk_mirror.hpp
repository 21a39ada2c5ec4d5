#pragma once
// The terminal application's own agent questions for hub conversations, mirrored into the hub:
// decided at once by the conversation's mode, or put to the owner as approvals.

namespace qm::hub {

class Conversations;

// One desk tick, on the clock thread. Refuses the questions whose approval ended unanswered,
// asks the application for its agent state, decides or mirrors every new question of a hub
// conversation, and settles as denied by the desk the approvals whose question went away.
void desk_tick(Conversations& conversations);

}  // namespace qm::hub
