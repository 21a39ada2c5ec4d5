#pragma once
// Line framing of the MCP programs: JSON-RPC messages one per line over a pair of descriptors
// (a server's standard streams, or a client's pipes to its child). Lines are read with a hard
// cap, and a line over it is skipped in bounded pieces, so a peer can never make the reader hold
// more than the cap of one message.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"

namespace qm::proto {

// 16 MiB, counted with the line's newline.
inline constexpr std::size_t kMcpLineLimit = 16777216;
// Pieces in which the rest of an overlong line is read and thrown away.
inline constexpr std::size_t kMcpDiscardChunk = 1048576;

class LineReader {
 public:
  enum class Kind {
    line,       // `bytes` holds one line without its newline (a last line may lack one)
    too_large,  // the line with its newline is longer than the limit; the next call skips its rest
    end,        // end of input, nothing pending
    error,      // a read failed: `err`
  };
  struct Next {
    Kind kind = Kind::end;
    std::string_view bytes;  // valid until the next call
    int err = 0;
  };

  // Reads fd (not owned). The limit counts a line's bytes with its newline.
  explicit LineReader(int fd, std::size_t limit = kMcpLineLimit, std::size_t chunk = kMcpDiscardChunk);

  Next next();

 private:
  // Reads at most `want` more bytes behind what is buffered: the count, 0 at the end of input,
  // -1 with errno set.
  long fill(std::size_t want);
  // Throws bytes away through the next newline; false with the outcome when input ends first.
  bool skip_rest(Next& outcome);

  int fd_;
  std::size_t limit_;
  std::size_t chunk_;
  std::unique_ptr<char[]> data_;  // bytes read and not yet handed out: [begin_, end_)
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no newline
  bool skipping_ = false;
  bool eof_ = false;
};

// One message as it goes on the wire: compact JSON and a newline.
void append_json_line(std::string& out, const Value& message);

}  // namespace qm::proto
