#pragma once
// The fan-out's way to a connection that takes event frames directly: no thread of the session
// is woken for an event, only for what the session loop alone can do (the gap of an overrun).

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::hub {

// Text that many connections send as it is, shared rather than copied.
using SharedText = std::shared_ptr<const std::string>;

// A thread that writes out what sinks took.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // The event it was named for has reached every sink: write it now, or once the writer's gathering
  // ends. Never blocks, never fails.
  virtual void wake() noexcept = 0;
};

// One event on its way to every sink: its frame text, and its bytes as a connection puts them on
// the wire, made by the first sink that needs them and shared by the rest. The writers the sinks
// name are told when it ends, after it reached every sink and the fan-out let go of its locks:
// one call per writer per event, however many of its connections took it.
class OutgoingEvent {
 public:
  explicit OutgoingEvent(SharedText frame) : text(std::move(frame)) {}
  ~OutgoingEvent() {
    for (const auto& w : writers_) w->wake();
  }
  OutgoingEvent(const OutgoingEvent&) = delete;
  OutgoingEvent& operator=(const OutgoingEvent&) = delete;

  void wake_later(const std::shared_ptr<EventWriter>& writer) {
    if (std::find(writers_.begin(), writers_.end(), writer) == writers_.end()) writers_.push_back(writer);
  }

  const SharedText text;  // never null
  SharedText wire;        // empty until a sink has made it

 private:
  std::vector<std::shared_ptr<EventWriter>> writers_;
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
