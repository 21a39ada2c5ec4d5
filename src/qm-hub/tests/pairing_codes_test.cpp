/*
 * Tests for PairingCodes. Each test builds its own instance and passes explicit millisecond times.
 * Codes are issued per kind with a fixed group shape and lifetime, then claimed with a kind and
 * the typed text. A claim hands back the stored scopes and kind once, and it tolerates case,
 * dashes and stray spaces. A claim fails for another kind, at or after expiry, or after clear().
 * Issuing past a kind's limit drops its oldest code, and a used chat code withdraws the older
 * codes of its own channel.
 */
#include "qm-hub/core/pairing_codes.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "qm-hub/util/encoding.hpp"

namespace qm::hub {
namespace {

// Scopes given at issue; every successful claim must hand back this exact list.
const std::vector<std::string> kScopes = {"read", "chat"};

std::string lower(std::string s) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string without_dashes(std::string s) {
  std::erase(s, '-');
  return s;
}

TEST(PairingCodes, ShapesAndValidity) {
  PairingCodes codes;
  // Expected length is groups * group_len plus one dash between groups: device 2*4+1 = 9, app
  // 4*4+3 = 19, chat 2*3+1 = 7 characters.
  struct Case {
    PairingCodeKind kind;
    std::size_t groups, group_len;
    int64_t valid_ms;
  };
  for (const auto& c : std::vector<Case>{{PairingCodeKind::device(), 2, 4, 300000},
                                         {PairingCodeKind::app(), 4, 4, 300000},
                                         {PairingCodeKind::chat("telegram"), 2, 3, 600000}}) {
    SCOPED_TRACE(c.kind.label());
    auto issued = codes.issue(c.kind, kScopes, 1000);
    // Issued at 1000, so a device code expires at 301000 and a chat code at 601000.
    EXPECT_EQ(issued.expires, 1000 + c.valid_ms);
    ASSERT_EQ(issued.code.size(), c.groups * c.group_len + c.groups - 1) << issued.code;
    for (std::size_t i = 0; i < issued.code.size(); ++i) {
      // With group_len 4 the dashes sit at indexes 4, 9 and 14; every other character comes from
      // an alphabet that leaves out 0, 1, I, L and O.
      if ((i + 1) % (c.group_len + 1) == 0)
        EXPECT_EQ(issued.code[i], '-');
      else
        EXPECT_NE(std::string_view("23456789ABCDEFGHJKMNPQRSTUVWXYZ").find(issued.code[i]), std::string_view::npos);
    }
  }
}

TEST(PairingCodes, TypedFormsAreNormalised) {
  using Typing = std::function<std::string(std::string)>;
  // Four ways a person might type the code: as shown, lowercase without dashes, dashes dropped
  // with a space put after the fourth character, and lowercase padded with a space and a tab.
  for (const Typing& typed : std::vector<Typing>{[](std::string s) { return s; },
                                                 [](std::string s) { return lower(without_dashes(s)); },
                                                 [](std::string s) { return without_dashes(s).insert(4, " "); },
                                                 [](std::string s) { return " " + lower(s) + "\t"; }}) {
    PairingCodes codes;
    auto issued = codes.issue(PairingCodeKind::device(), kScopes, 0);
    std::string t = typed(issued.code);
    auto claimed = codes.claim(PairingCodeKind::device(), t, 1);
    ASSERT_TRUE(claimed.has_value()) << issued.code << " typed as '" << t << "'";
    EXPECT_EQ(claimed->scopes, kScopes);
    EXPECT_EQ(claimed->kind, PairingCodeKind::device());
    // A code is single use: the same text at a later time finds nothing.
    EXPECT_EQ(codes.claim(PairingCodeKind::device(), t, 2), std::nullopt) << "claimed twice";
  }
  // The digest normalises before hashing, so case, dashes and spaces do not change it.
  EXPECT_EQ(pairing_code_digest(PairingCodeKind::device(), "ab-cd 2345"),
            pairing_code_digest(PairingCodeKind::device(), "ABCD2345"));
  // The hashed text is a fixed prefix, the kind's label and the uppercased code, one per line.
  EXPECT_EQ(hex_encode(pairing_code_digest(PairingCodeKind::chat("slack"), "abc")),
            sha256_hex("qm-hub pair\nchat:slack\nABC"));
}

TEST(PairingCodes, KindsNeverCross) {
  PairingCodes codes;
  auto device = codes.issue(PairingCodeKind::device(), kScopes, 0);
  auto chat = codes.issue(PairingCodeKind::chat("telegram"), kScopes, 0);
  // A claim must name the kind exactly, chat channel included; none of these mismatches succeeds.
  EXPECT_EQ(codes.claim(PairingCodeKind::app(), device.code, 1), std::nullopt);
  EXPECT_EQ(codes.claim(PairingCodeKind::chat("telegram"), device.code, 1), std::nullopt);
  EXPECT_EQ(codes.claim(PairingCodeKind::chat("slack"), chat.code, 1), std::nullopt);
  EXPECT_EQ(codes.claim(PairingCodeKind::device(), chat.code, 1), std::nullopt);
  // Failed claims leave the codes open.
  EXPECT_TRUE(codes.claim(PairingCodeKind::device(), device.code, 1).has_value());
  EXPECT_TRUE(codes.claim(PairingCodeKind::chat("telegram"), chat.code, 1).has_value());
}

TEST(PairingCodes, ExpiryBoundary) {
  PairingCodes codes;
  auto a = codes.issue(PairingCodeKind::device(), kScopes, 1000);
  auto b = codes.issue(PairingCodeKind::device(), kScopes, 1000);
  // Expiry is exclusive: one millisecond before it the claim works, at it the claim fails.
  EXPECT_TRUE(codes.claim(PairingCodeKind::device(), a.code, a.expires - 1).has_value());
  EXPECT_EQ(codes.claim(PairingCodeKind::device(), b.code, b.expires), std::nullopt);
  // Afterwards nothing is open, so the code tried at its expiry is gone, not just refused.
  EXPECT_EQ(codes.open_count(0), 0u);
}

TEST(PairingCodes, OldestOfAKindIsPushedOut) {
  PairingCodes codes;
  std::vector<IssuedCode> device;
  // Five device codes at times 0 to 4. The device kind keeps four, so the one from time 0 is
  // pushed out while the app and chat codes are untouched, giving six open at time 6.
  for (int i = 0; i < 5; ++i) device.push_back(codes.issue(PairingCodeKind::device(), kScopes, i));
  auto app = codes.issue(PairingCodeKind::app(), kScopes, 5);
  auto chat = codes.issue(PairingCodeKind::chat("telegram"), kScopes, 5);
  EXPECT_EQ(codes.open_count(6), 6u);
  EXPECT_EQ(codes.claim(PairingCodeKind::device(), device[0].code, 6), std::nullopt);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(codes.claim(PairingCodeKind::device(), device[i].code, 6).has_value()) << i;
  EXPECT_TRUE(codes.claim(PairingCodeKind::app(), app.code, 6).has_value());
  EXPECT_TRUE(codes.claim(PairingCodeKind::chat("telegram"), chat.code, 6).has_value());
}

TEST(PairingCodes, AChatCodeUsedWithdrawsTheOlderOnesOfItsChannel) {
  PairingCodes codes;
  const auto chat = PairingCodeKind::chat("telegram");
  auto first = codes.issue(chat, kScopes, 0);
  auto slack = codes.issue(PairingCodeKind::chat("slack"), kScopes, 0);
  auto second = codes.issue(chat, kScopes, 1);
  auto third = codes.issue(chat, kScopes, 2);
  auto device = codes.issue(PairingCodeKind::device(), kScopes, 2);
  auto newer_device = codes.issue(PairingCodeKind::device(), kScopes, 3);

  // Claiming the middle telegram code withdraws the older one from time 0 but not the newer third.
  ASSERT_TRUE(codes.claim(chat, second.code, 4).has_value());
  EXPECT_EQ(codes.claim(chat, first.code, 4), std::nullopt);
  // A newer code of the channel, and the other kinds, stay open.
  EXPECT_TRUE(codes.claim(chat, third.code, 4).has_value());
  EXPECT_TRUE(codes.claim(PairingCodeKind::chat("slack"), slack.code, 4).has_value());
  // Device codes carry no such rule: using the newer one leaves the older one claimable.
  ASSERT_TRUE(codes.claim(PairingCodeKind::device(), newer_device.code, 4).has_value());
  EXPECT_TRUE(codes.claim(PairingCodeKind::device(), device.code, 4).has_value());
}

TEST(PairingCodes, ClearWithdrawsEverything) {
  PairingCodes codes;
  auto a = codes.issue(PairingCodeKind::device(), kScopes, 0);
  auto b = codes.issue(PairingCodeKind::chat("slack"), kScopes, 0);
  // clear() withdraws codes of every kind at once.
  codes.clear();
  EXPECT_EQ(codes.claim(PairingCodeKind::device(), a.code, 1), std::nullopt);
  EXPECT_EQ(codes.claim(PairingCodeKind::chat("slack"), b.code, 1), std::nullopt);
}

}  // namespace
}  // namespace qm::hub
