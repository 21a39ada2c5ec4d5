#pragma once
// Waiting for the X server's replies, with a time limit, and the texts of its failures. Used by
// the X11 backend's sources only.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "qm-base/deadline.hpp"
#include "qm-base/result.hpp"

namespace qm::desktop::x11_detail {

// A server that stops answering must not hold a tool call for ever.
inline constexpr std::chrono::seconds kReplyLimit{10};
// Opening a connection: a local server answers its set-up in milliseconds.
inline constexpr std::chrono::seconds kConnectLimit{5};

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class R>
using Reply = std::unique_ptr<R, FreeDeleter>;

// Why the connection broke, from xcb_connection_has_error's code.
std::string connection_error_text(int code);
// What the server refused, from an error packet.
std::string request_error_text(const xcb_generic_error_t& error);

// Flushes, then waits for the reply (or the error) of one request until the deadline; a reply
// that does not come in time is discarded when it arrives.
[[nodiscard]] qm::base::Result<void*> wait_reply(xcb_connection_t* conn, unsigned int sequence,
                                                 qm::base::Deadline deadline);

template <class R>
[[nodiscard]] qm::base::Result<Reply<R>> reply_of(xcb_connection_t* conn, unsigned int sequence) {
  auto raw = wait_reply(conn, sequence, qm::base::Deadline::after(kReplyLimit));
  if (!raw) return qm::base::fail(raw.error());
  return Reply<R>(static_cast<R*>(*raw));
}

// The reply, or nothing on any failure: for reads that only leave a value out.
template <class R>
Reply<R> reply_or_none(xcb_connection_t* conn, unsigned int sequence) {
  auto reply = reply_of<R>(conn, sequence);
  return reply ? std::move(*reply) : Reply<R>();
}

// Whether a checked request without a reply was refused; call after a round trip that followed
// it, so the answer is already in. `refusal`, when given, gets the server's error code (0 when
// the connection broke instead).
[[nodiscard]] qm::base::Result<void> checked_result(xcb_connection_t* conn, xcb_void_cookie_t cookie,
                                                    std::uint8_t* refusal = nullptr);

// Text for a request that could not be sent (a broken connection).
std::string send_failure(xcb_connection_t* conn);

}  // namespace qm::desktop::x11_detail
