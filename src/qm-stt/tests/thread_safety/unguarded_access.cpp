// Must not compile under the clang thread-safety check: the client's write side read without its
// lock, as a thread that skipped it would. The check that reads this file passes only when clang
// names that read.
#include "qm-stt/server.hpp"

namespace qm::stt {

bool gone_unlocked(EventWriter& writer) { return writer.gone; }  // planted: no lock held

}  // namespace qm::stt
