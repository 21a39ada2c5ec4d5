#pragma once
// The fan-out's way to a connection that takes event frames directly: no thread of the session
// is woken for an event, only for what the session loop alone can do (the gap of an overrun).

#include <memory>
#include <string>

namespace qm::hub {

// Text that many connections send as it is, shared rather than copied.
using SharedText = std::shared_ptr<const std::string>;

// One event on its way to every sink: its frame text, and its bytes as a connection puts them on
// the wire, made by the first sink that needs them and shared by the rest.
struct OutgoingEvent {
  SharedText text;  // never null
  SharedText wire;  // empty until a sink has made it
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Never waits. False when the event was dropped because the client is too far behind: its
  // session loop then drops what is held and tells the client of the gap.
  [[nodiscard]] virtual bool offer(OutgoingEvent& event) = 0;
  // Drops the events held back for the client; from then on nothing reaches it until `release`.
  virtual void drop_held() = 0;
  // Lets events flow after what the session loop had to send first (its connected frame and
  // replay, or a gap). A sink holds events until its first release.
  virtual void release() = 0;
};

}  // namespace qm::hub
