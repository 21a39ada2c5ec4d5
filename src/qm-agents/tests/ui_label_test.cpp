#include "qm-agents/ui_label.hpp"

#include <gtest/gtest.h>

namespace qm::agents {
namespace {

using enum RiskReason;

struct LabelCase {
  std::string_view label;
  std::optional<RiskReason> expected;
};

TEST(ClassifyUiLabel, WordsPhrasesAndParts) {
  const LabelCase cases[] = {
      {"Delete", deletes_data},
      {"delete_all", deletes_data},
      {"Empty Trash", deletes_data},
      {"LÖSCHEN", deletes_data},          // full lower-casing
      {"Papelera de reciclaje", deletes_data},
      {"Datei löschen?", deletes_data},
      {"payment", std::nullopt},          // "pay" is a word test
      {"Pay now", spends_money},
      {"Add to cart", spends_money},
      {"PASSER COMMANDE", spends_money},
      {"composer", sends_message},        // "compose" is a phrase test
      {"Send", sends_message},
      {"Répondre à tous", sends_message},
      {"VERÖFFENTLICHEN", sends_message},
      {"Enter password", admin_rights},
      {"password: enter it", admin_rights},
      {"password", std::nullopt},
      {"Administrator login", admin_rights},
      {"run_sudo", admin_rights},
      {"api_token", reads_secrets},       // pass 2, exact parts
      {"api_Token", std::nullopt},
      {"vault_get", reads_secrets},
      {"push_notification", sends_off_machine},
      {"Push notification", std::nullopt},
      {"__deploy", sends_off_machine},    // empty parts are kept and skipped
      {"sms", sends_off_machine},
      // the first group wins over later ones and over the part passes
      {"delete_and_send", deletes_data},
      {"send_token", sends_message},
      {"", std::nullopt},
      {"Settings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ui_label(c.label), c.expected) << c.label;
}

TEST(ClassifyUiWords, WordBoundariesAreLettersAndDigitsOfAnyScript) {
  const LabelCase cases[] = {
      // punctuation, digits and other scripts cut words as letters and digits do not
      {"delete.", deletes_data},
      {"(delete)", deletes_data},
      {"delete2", std::nullopt},
      {"deleteé", std::nullopt},
      {"delete日本", std::nullopt},
      {"日本 delete", deletes_data},
      {"\xC2\xA0" "delete\xE2\x80\x83", deletes_data},
      // Greek final sigma and other full mappings do not disturb the ASCII words
      {"ΟΔΟΣ send", sends_message},
      {"İ delete", deletes_data},
      // ill-formed bytes cut words and never crash
      {"del\xFF" "ete", std::nullopt},
      {"\xFF" "delete", deletes_data},
      // an underscore is no letter, so it cuts words here too
      {"delete_all", deletes_data},
      {"EMPTY TRASHCAN", deletes_data},
      {"Ölschmiertrash", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ui_words(c.label), c.expected) << c.label;
}

}  // namespace
}  // namespace qm::agents
