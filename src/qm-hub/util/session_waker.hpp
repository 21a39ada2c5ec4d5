#pragma once

namespace qm::hub {

// Wakes a session loop from its wait on the connection. Any thread may call it any number of
// times; it never blocks, never fails and does nothing once the connection is gone. Shared: the
// hub core keeps it with the session's record, the transport makes it.
class SessionWaker {
 public:
  virtual ~SessionWaker() = default;
  virtual void wake() noexcept = 0;
};

}  // namespace qm::hub
