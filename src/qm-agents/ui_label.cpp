/*
 * Rates a label by lower-casing it, splitting it into words of letters and digits of any script,
 * and looking each word up in a table of marks built once. Whole phrases are then searched as
 * substrings. The first reason found wins, in a fixed order: deletes, spends, sends, then admin
 * rights. classify_ui_label reads underscores as spaces for this test. Only when no word matches
 * does it check the label's exact underscore-separated parts for secret and off-machine names.
 */
#include "qm-agents/ui_label.hpp"

#include <string>
#include <unordered_map>

#include "qm-agents/unicode_text.hpp"
#include "qm-base/utf8.hpp"

namespace qm::agents {
namespace {

// What a single word of a label may stand for; one word can carry several marks.
enum WordMark : unsigned {
  kDeletes = 1u << 0,
  kSpends = 1u << 1,
  kSends = 1u << 2,
  kSudo = 1u << 3,
  kPassword = 1u << 4,
  kEnter = 1u << 5,
};

struct Group {
  unsigned mark;
  std::initializer_list<std::string_view> words;
};

const std::unordered_map<std::string_view, unsigned>& word_marks() {
  // Built on the first call only. Its keys view string literals, which last for the whole program.
  static const auto table = [] {
    std::unordered_map<std::string_view, unsigned> t;
    const Group groups[] = {
        {kDeletes, {"delete", "remove", "erase", "uninstall", "wipe", "format", "discard", "destroy", "eliminar",
                    "borrar", "vaciar", "suprimir", "supprimer", "effacer", "löschen", "loeschen", "entfernen",
                    "elimina", "cancella", "excluir"}},
        {kSpends, {"pay", "buy", "purchase", "checkout", "subscribe", "donate", "paypal", "stripe", "pagar", "comprar",
                   "payer", "acheter", "bezahlen", "kaufen", "bestellen", "pagare", "acquistare", "acquista", "compra",
                   "kasse"}},
        {kSends, {"send", "post", "publish", "reply", "forward", "tweet", "enviar", "envoyer", "senden", "absenden",
                  "publicar", "publier", "responder", "reenviar", "antworten", "weiterleiten", "inviare",
                  "pubblica"}},
        {kSudo, {"sudo"}},
        {kPassword, {"password"}},
        {kEnter, {"enter"}},
    };
    for (const auto& g : groups) {
      // The |= merges marks, so a word listed in more than one group carries all of their bits.
      for (auto w : g.words) t[w] |= g.mark;
    }
    return t;
  }();
  return table;
}

// Searched as plain substrings of the lower-cased text, so a phrase also matches inside a longer
// word, such as "compose" inside "composer".
constexpr std::string_view kDeletePhrases[] = {"empty trash", "factory reset", "move to trash",
                                               "papelera de reciclaje"};
constexpr std::string_view kSpendPhrases[] = {"place order",      "place your order", "add to cart",
                                              "confirm order",    "realizar pedido",  "confirmar pedido",
                                              "finalizar compra", "passer commande"};
constexpr std::string_view kSendPhrases[] = {"share with", "compose", "répondre", "veröffentlichen"};
constexpr std::string_view kAdminPhrases[] = {"administrator", "administrador", "administrateur", "authenticate"};

template <std::size_t N>
bool has_phrase(std::string_view text, const std::string_view (&phrases)[N]) {
  for (auto p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

// The marks of every word of the lower-cased text; words are runs of letters and digits.
unsigned marks_of_words(std::string_view lower) {
  const auto& table = word_marks();
  unsigned marks = 0;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  auto end_word = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    auto it = table.find(lower.substr(start, end - start));
    if (it != table.end()) marks |= it->second;
    start = std::string_view::npos;
  };
  while (at < lower.size()) {
    auto byte = static_cast<unsigned char>(lower[at]);
    // ASCII bytes are judged directly. Anything else is decoded, and an invalid sequence or a
    // character that is not a letter or digit ends the current word.
    if (byte < 0x80) {
      bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z');
      if (alnum && start == std::string_view::npos) start = at;
      if (!alnum) end_word(at);
      ++at;
      continue;
    }
    auto d = qm::base::decode_next(lower, at);
    if (d.valid && is_alphanumeric(d.ch)) {
      if (start == std::string_view::npos) start = at;
    } else {
      end_word(at);
    }
    at += d.len;
  }
  // Closes a word that runs to the end of the text, such as the "delete" in "please delete".
  end_word(lower.size());
  return marks;
}

constexpr std::string_view kSecretParts[] = {"keys", "vault", "token", "grant", "reveal", "secret", "grants", "secrets"};
constexpr std::string_view kOffMachineParts[] = {"sms",     "push",    "email",    "deploy",   "upload",
                                                 "release", "approve", "whatsapp", "unpublish"};

template <std::size_t N>
bool any_part_is(std::string_view label, const std::string_view (&names)[N]) {
  std::size_t start = 0;
  for (;;) {
    // Parts are compared exactly as given, not lower-cased. So "get_secrets" matches "secrets" but
    // "GET_SECRETS" does not. A doubled "__" yields an empty part, which matches nothing.
    std::size_t end = label.find('_', start);
    std::string_view part = label.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (auto n : names) {
      if (part == n) return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::optional<RiskReason> classify_ui_words(std::string_view text) {
  std::string lower = lower_case(text);
  unsigned marks = marks_of_words(lower);
  // This order settles mixed labels: "delete and pay" gives deletes_data.
  if ((marks & kDeletes) || has_phrase(lower, kDeletePhrases)) return RiskReason::deletes_data;
  if ((marks & kSpends) || has_phrase(lower, kSpendPhrases)) return RiskReason::spends_money;
  if ((marks & kSends) || has_phrase(lower, kSendPhrases)) return RiskReason::sends_message;
  // "password" alone gives nothing. "Enter your password" carries both marks and gives
  // admin_rights.
  if ((marks & kSudo) || has_phrase(lower, kAdminPhrases) || ((marks & kPassword) && (marks & kEnter))) {
    return RiskReason::admin_rights;
  }
  return std::nullopt;
}

std::optional<RiskReason> classify_ui_label(std::string_view label) {
  std::string spaced(label);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  // Words are tested first, so "delete_secret" gives deletes_data before its "secret" part is
  // looked at.
  if (auto r = classify_ui_words(spaced)) return r;
  if (any_part_is(label, kSecretParts)) return RiskReason::reads_secrets;
  // Reached only when no word, phrase or secret part matched.
  if (any_part_is(label, kOffMachineParts)) return RiskReason::sends_off_machine;
  return std::nullopt;
}

}  // namespace qm::agents
