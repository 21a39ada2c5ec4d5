/*
 * Implements the insertion-ordered JSON object and the out-of-line members of Value. Members sit
 * in a vector in insertion order. Small objects are searched linearly; once an object reaches
 * kIndexFrom entries, a KeyIndex maps keys to vector positions by open addressing over a keyed
 * hash. Each mutating operation either updates that index or drops and rebuilds it, because the
 * index stores positions that shift on erase. The detail helpers append without a lookup and later
 * merge repeated keys, so each key keeps its first position and its last value.
 */
#include "qm-proto/json_value.hpp"

#include <cmath>
#include <cstring>
#include <random>

namespace qm::proto {

namespace {

// Objects up to this size are searched linearly: cheaper than hashing for the small records
// that make up most traffic.
constexpr std::size_t kIndexFrom = 16;

// SipHash-1-3 with a per-process random key: peers choose object keys, so the index must not
// be open to keys crafted to collide.
struct SipKey {
  std::uint64_t k0, k1;
};

// The key is a function-local static, so it is drawn once and thread-safely, and every hash in the
// process shares it. Each half combines two std::random_device draws.
const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return SipKey{word(), word()};
  }();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t sip13(std::string_view s) {
  const SipKey& key = sip_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  // whole rounds n down to a multiple of 8: n = 13 gives one 8-byte block, then 5 tail bytes.
  std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last block holds the length's low byte at the top and the tail bytes below it, so the
  // length is mixed into the hash.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

namespace detail {

// Open addressing over entry positions (stored +1, 0 is an empty slot), load at most one half.
class KeyIndex {
 public:
  // The capacity is a power of two, at least 32 and more than twice entries, so probing can mask
  // instead of divide. For example, 16 entries need 34 slots, which gives 64.
  explicit KeyIndex(std::size_t entries) {
    std::size_t cap = 32;
    while (cap < entries * 2 + 2) cap <<= 1;
    slots_.assign(cap, 0);
  }

  // The position of key among the indexed entries, or absent when it is not there.
  std::size_t find(const std::vector<Object::Member>& entries, std::string_view key, std::size_t absent) const {
    std::size_t mask = slots_.size() - 1;
    // Linear probing; the loop ends because a load of at most one half always leaves an empty
    // slot.
    for (std::size_t i = sip13(key) & mask;; i = (i + 1) & mask) {
      std::uint32_t s = slots_[i];
      if (s == 0) return absent;
      if (entries[s - 1].first == key) return s - 1;
    }
  }

  // entries[pos].first must not be indexed yet.
  void add(const std::vector<Object::Member>& entries, std::size_t pos) {
    // This keeps the load at most one half. With 32 slots, the 17th add gives 34 > 32, so a new
    // index sized for 17 (64 slots) re-places the positions below pos, which must be exactly those
    // already indexed.
    if ((count_ + 1) * 2 > slots_.size()) {
      KeyIndex bigger(count_ + 1);
      for (std::size_t i = 0; i < pos; ++i) bigger.place(entries, i);
      *this = std::move(bigger);
    }
    place(entries, pos);
  }

 private:
  void place(const std::vector<Object::Member>& entries, std::size_t pos) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = sip13(entries[pos].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(pos + 1);
    ++count_;
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

// Defined here, where KeyIndex is complete, so the header's unique_ptr can hold an incomplete
// type.
void KeyIndexDeleter::operator()(KeyIndex* index) const noexcept { delete index; }

}  // namespace detail

Object::Object() = default;
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}
// The index is rebuilt from the copied entries rather than shared.
Object::Object(const Object& other) : entries_(other.entries_) {
  if (entries_.size() >= kIndexFrom) build_index();
}
// A moved index stays valid because it stores positions, not addresses.
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
    if (entries_.size() >= kIndexFrom) build_index();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

void Object::build_index() {
  index_.reset(new detail::KeyIndex(entries_.size()));
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->add(entries_, i);
}

// Never builds the index: const lookups stay free of writes, so a shared object may be read
// from several threads. Every object that reaches kIndexFrom entries through the mutating
// operations has its index.
std::size_t Object::index_of(std::string_view key) const noexcept {
  if (index_) return index_->find(entries_, key, entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return entries_.size();
}

Value* Object::find(std::string_view key) noexcept {
  std::size_t i = index_of(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

const Value* Object::find(std::string_view key) const noexcept {
  std::size_t i = index_of(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  std::size_t i = index_of(key);
  if (i < entries_.size()) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  // A new key goes at the end. An existing index takes its position, and the insert that brings a
  // small object to kIndexFrom builds one.
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_)
    index_->add(entries_, entries_.size() - 1);
  else if (entries_.size() >= kIndexFrom)
    build_index();
  return entries_.back().second;
}

Value& Object::operator[](std::string_view key) {
  std::size_t i = index_of(key);
  if (i < entries_.size()) return entries_[i].second;
  return insert_or_assign(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  std::size_t i = index_of(key);
  if (i == entries_.size()) return false;
  // Erasing shifts later positions, so the index is rebuilt in full, or left absent below
  // kIndexFrom.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  index_.reset();
  if (entries_.size() >= kIndexFrom) build_index();
  return true;
}

void Object::append_unchecked(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  // The index is dropped even for large objects: lookups go linear, and repeats may stand, until
  // merge_repeated_keys runs.
  index_.reset();
}

void Object::merge_repeated_keys() {
  // Nested values merge first, even in entries later dropped as repeats.
  for (auto& m : entries_) merge_value(m.second);
  const std::size_t n = entries_.size();
  if (n < 2) return;
  // Compacts in place: an entry moves only once a repeat has been dropped before it.
  index_.reset();
  // The fresh index holds only kept entries, so find returning kept means there is no earlier
  // copy. With keys a,b,a,c: a and b stay at 0 and 1, the second a moves its value into 0, c moves
  // from 3 to 2, and the tail is erased.
  if (n >= kIndexFrom) index_.reset(new detail::KeyIndex(n));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t earlier = kept;
    if (index_) {
      earlier = index_->find(entries_, entries_[i].first, kept);
    } else {
      for (std::size_t j = 0; j < kept; ++j) {
        if (entries_[j].first == entries_[i].first) {
          earlier = j;
          break;
        }
      }
    }
    if (earlier < kept) {
      entries_[earlier].second = std::move(entries_[i].second);
      continue;
    }
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    if (index_) index_->add(entries_, kept);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

void Object::merge_value(Value& v) {
  if (v.is_object()) {
    v.as_object().merge_repeated_keys();
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) merge_value(e);
  }
}

void detail::merge_repeated_keys(Value& v) { Object::merge_value(v); }

void detail::append_entry(Object& o, std::string key, Value value) {
  o.append_unchecked(std::move(key), std::move(value));
}

// Order counts: the same members in another order are unequal, and the index plays no part.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

Value::Value(double d) noexcept {
  // A non-finite d leaves v_ as monostate, which kind() reports as null.
  if (std::isfinite(d)) v_ = d;
}

const Value* Value::find(std::string_view key) const noexcept {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key) noexcept { return is_object() ? as_object().find(key) : nullptr; }

}  // namespace qm::proto
