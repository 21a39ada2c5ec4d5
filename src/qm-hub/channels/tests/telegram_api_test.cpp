/*
 * Checks the Telegram client layer by layer. telegram_parse_reply turns an HttpReply into either a
 * result Value or a TelegramError. telegram_api_call builds the /bot<token>/<method> address and
 * posts it. telegram_send_message and telegram_edit_message add HTML-then-plain fallbacks and
 * flood waits on top. Replies come either from hand-built HttpReply values or from FakeTelegram,
 * which is scripted with text commands before each act and records what it received.
 * TelegramSeams, passed into each api that tg.api builds, collects the waits and warnings, so each
 * case makes fresh seams to read only its own.
 */
#include "qm-hub/channels/telegram_api.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fake_telegram.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::FakeTelegram;
using testing::kBotToken;
using testing::TelegramSeams;

// Builds a TelegramApi with a fixed local base and the given token, enough for parsing and
// masking, which never send anything.
TelegramApi bare_api(std::string token = std::string(kBotToken)) {
  TelegramApi api;
  api.api_base = "http://127.0.0.1:9";
  api.token = std::move(token);
  return api;
}

// Flattens a result into one comparable string: "ok" plus the result's JSON, or "err" with code,
// description and retry_after, where "-" means no retry_after was read.
std::string shown(const TelegramResult& r) {
  if (r) return "ok " + qm::proto::to_json(*r);
  return fmt::format("err {} {} {}", r.error().code, r.error().description,
                     r.error().retry_after ? std::to_string(*r.error().retry_after) : "-");
}

TEST(TelegramReply, ReadsEveryShapeOfReply) {
  const std::string tok(kBotToken);
  struct Case {
    uint16_t status;
    std::string body;
    std::string expected;
  };
  // The status counts only when the body has no usable error_code: a whole-number code replaces it
  // (-3 over 200), while a string, a fraction or one past the int64 maximum leaves the status. ok
  // must be JSON true itself ("true" or 1 fail), a missing result reads as null, retry_after
  // survives only as a non-negative whole number, and the token is masked in descriptions.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", "ok null"},
      {500, R"({"ok":true,"result":{"a":1}})", R"(ok {"a":1})"},
      {200, R"({"ok":"true","result":1})", "err 200 no description -"},
      {200, R"({"ok":1,"result":1})", "err 200 no description -"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "err 502 no description -"},
      {200, R"({"ok":false})", "err 200 no description -"},
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})",
       "err 429 Too Many Requests: retry after 7 7"},
      {429, R"({"ok":false,"error_code":429,"description":"slow","parameters":{"retry_after":7.5}})", "err 429 slow -"},
      {429, R"({"ok":false,"error_code":429,"description":"slow","parameters":{"retry_after":-1}})", "err 429 slow -"},
      {429, R"({"ok":false,"error_code":429,"description":"slow","parameters":{"retry_after":"7"}})", "err 429 slow -"},
      {429, R"({"ok":false,"error_code":429,"parameters":[7]})", "err 429 no description -"},
      {400, R"({"ok":false,"error_code":"409","description":7})", "err 400 no description -"},
      {400, R"({"ok":false,"error_code":409.5})", "err 400 no description -"},
      {400, R"({"ok":false,"error_code":9223372036854775808})", "err 400 no description -"},
      {200, R"({"ok":false,"error_code":-3,"description":"odd"})", "err -3 odd -"},
      {401, R"({"ok":false,"error_code":401,"description":")" + tok + " and " + tok + R"("})",
       "err 401 <token> and <token> -"},
  };
  const TelegramApi api = bare_api();
  for (const auto& c : cases) {
    HttpReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // The body is streamed as the failure message, so a broken case names itself.
    EXPECT_EQ(shown(telegram_parse_reply(api, reply)), c.expected) << c.body;
  }
}

TEST(TelegramReply, MasksEveryOccurrenceAndNothingForAnEmptyToken) {
  // Matches are taken left to right without overlap: with token "aa", "aaaaa" loses two matches
  // and keeps its last "a". An empty token leaves the text as it is.
  EXPECT_EQ(mask_token(bare_api("aa"), "aaaaa"), "<token><token>a");
  EXPECT_EQ(mask_token(bare_api("t0k"), "t0kxt0k"), "<token>x<token>");
  EXPECT_EQ(mask_token(bare_api(""), "nothing to hide"), "nothing to hide");
  // format_chat_id keeps the sign and reaches the int64 maximum exactly.
  EXPECT_EQ(format_chat_id(0), "0");
  EXPECT_EQ(format_chat_id(-1001234), "-1001234");
  EXPECT_EQ(format_chat_id(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

TEST(TelegramCall, AddressesMaskingAndTransportFailuresAgainstTheFake) {
  FakeTelegram tg;
  auto seams = std::make_shared<TelegramSeams>();
  // However many "/" end the base, the same address is called.
  for (const std::string tail : {"", "/", "///"}) {
    // Each of the three bases is called once, so all three calls appear in tg.calls() below and
    // must share one path.
    auto me = telegram_api_call(tg.api(seams, tg.base() + tail), "getMe", Object{}, std::chrono::seconds(15));
    ASSERT_TRUE(me) << shown(me);
    EXPECT_EQ(me->find("username")->as_string(), "quellmark_test_bot");
  }
  for (const auto& c : tg.calls()) {
    EXPECT_EQ(c.find("path")->as_string(), "/bot" + std::string(kBotToken) + "/getMe");
    EXPECT_EQ(qm::proto::to_json(*c.find("body")), "{}");
  }

  // From here one api is reused; each tg.command scripts the fake's answer to the following call
  // of the named method.
  const auto api = tg.api(seams);
  // Telegram's own refusals and the pages of a proxy.
  tg.command("fail getMe 401");
  EXPECT_EQ(shown(telegram_api_call(api, "getMe", Object{}, std::chrono::seconds(15))), "err 401 Unauthorized -");
  tg.command("fail getMe 502");
  // A proxy's HTML page has no JSON, so the HTTP status becomes the code and there is no
  // description.
  EXPECT_EQ(shown(telegram_api_call(api, "getMe", Object{}, std::chrono::seconds(15))), "err 502 no description -");
  tg.command("fail getUpdates 409");
  EXPECT_EQ(telegram_api_call(api, "getUpdates", Object{}, std::chrono::seconds(15)).error().code, 409);
  // The copy differs only in token, and the fake refuses a token it does not know with 401.
  auto wrong = api;
  wrong.token = "4242:another";
  EXPECT_EQ(shown(telegram_api_call(wrong, "getMe", Object{}, std::chrono::seconds(15))), "err 401 Unauthorized -");

  // No reply read: code 0, and never the token, even where the address is quoted.
  tg.command("fail getMe huge");
  // Code 0 marks that no reply was read at all, as distinct from any HTTP status.
  auto huge = telegram_api_call(api, "getMe", Object{}, std::chrono::seconds(15));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, 0);
  EXPECT_EQ(huge.error().description, "the reply is longer than 4194304 bytes");
  tg.command("fail getMe close");
  EXPECT_EQ(telegram_api_call(api, "getMe", Object{}, std::chrono::seconds(15)).error().code, 0);

  // A space in the base is caught before anything is sent, and the URL quoted in the message shows
  // <token> in place of the token.
  auto spaced = telegram_api_call(tg.api(seams, tg.base() + "/a path"), "getMe", Object{}, std::chrono::seconds(15));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), (TelegramError{0, tg.base() + "/a path/bot<token>/getMe: the URL holds a space or a control character", {}}));
  // The scheme is not one the transport handles; only the masking of the error text is checked,
  // not its wording.
  auto unknown = telegram_api_call(tg.api(seams, "ftp://127.0.0.1"), "getMe", Object{}, std::chrono::seconds(15));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().description.find(kBotToken), std::string::npos) << unknown.error().description;
  EXPECT_NE(unknown.error().description.find("<token>"), std::string::npos) << unknown.error().description;
}

// What the fake received, as "method body".
struct SendCase {
  std::string name;
  std::vector<std::string> script;  // commands to the fake first
  // Runs the call against the fake and reduces its outcome to a string, so message ids, "none" and
  // booleans compare alike.
  std::function<std::string(const TelegramApi&)> act;
  std::string result;
  // The fake's records, in order, each as the method, a space and the JSON body.
  std::vector<std::string> calls;
  // Seconds the seams were asked to sleep, after any cap.
  std::vector<long> waits;
  // How many lines were logged through the seams.
  std::size_t warnings = 0;
};

TEST(TelegramSend, FallbacksFloodWaitsAndMessageIds) {
  FakeTelegram tg;
  const auto id = [](std::optional<int64_t> m) { return m ? std::to_string(*m) : std::string("none"); };
  const Value keys = Object{{"inline_keyboard", Value::Array{Value::Array{Object{{"text", "Deny"}, {"callback_data", "a:x:n"}}}}}};
  const std::string keys_json = qm::proto::to_json(keys);
  // Rich sends go first as escaped HTML with parse_mode. If that form is refused, the raw text
  // goes out again plainly, and empty text becomes "(empty)". A flood answer is waited out, capped
  // at 30 seconds, and a send is resent once plainly. A second flood, or a refusal without
  // retry_after, gives none and one warning. An edit under flood waits but is not resent. The fake
  // is shared, so the expected ids 1 to 6 rely on this case order.
  const std::vector<SendCase> cases = {
      {"empty text, rich then plain",
       {},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "", true, std::nullopt)); },
       "1",
       {R"(sendMessage {"chat_id":42,"text":"","disable_web_page_preview":true,"parse_mode":"HTML"})",
        R"j(sendMessage {"chat_id":42,"text":"(empty)","disable_web_page_preview":true})j"}, {}, 0},
      {"empty text plainly",
       {},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, -42, "", false, std::nullopt)); },
       "2",
       {R"j(sendMessage {"chat_id":-42,"text":"(empty)","disable_web_page_preview":true})j"}, {}, 0},
      {"escaped when rich",
       {},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "a<b", true, std::nullopt)); },
       "3",
       {R"(sendMessage {"chat_id":42,"text":"a&lt;b","disable_web_page_preview":true,"parse_mode":"HTML"})"}, {}, 0},
      {"raw after a refusal of the rich form",
       {"html refuse"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "a<b", true, std::nullopt)); },
       "4",
       {R"(sendMessage {"chat_id":42,"text":"a&lt;b","disable_web_page_preview":true,"parse_mode":"HTML"})",
        R"(sendMessage {"chat_id":42,"text":"a<b","disable_web_page_preview":true})"}, {}, 0},
      {"flood: one plain resend after the wait",
       {"html accept", "fail sendMessage flood 3"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "hi", true, std::nullopt)); },
       "5",
       {R"(sendMessage {"chat_id":42,"text":"hi","disable_web_page_preview":true,"parse_mode":"HTML"})",
        R"(sendMessage {"chat_id":42,"text":"hi","disable_web_page_preview":true})"},
       {3},
       1},
      {"flood twice: none, one warning",
       {"fail sendMessage flood 3", "fail sendMessage flood 3"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "hi", false, std::nullopt)); },
       "none",
       {R"(sendMessage {"chat_id":42,"text":"hi","disable_web_page_preview":true})",
        R"(sendMessage {"chat_id":42,"text":"hi","disable_web_page_preview":true})"},
       {3},
       1},
      {"a refusal without a wait is not resent",
       {"fail sendMessage 401"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "hi", true, std::nullopt)); },
       "none",
       {R"(sendMessage {"chat_id":42,"text":"hi","disable_web_page_preview":true,"parse_mode":"HTML"})"},
       {},
       1},
      {"the markup stays in every resend, a long wait is cut to 30 s",
       {"html refuse", "fail sendMessage flood 90"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 7, "q", true, keys)); },
       "6",
       {R"(sendMessage {"chat_id":7,"text":"q","disable_web_page_preview":true,"reply_markup":)" + keys_json +
            R"(,"parse_mode":"HTML"})",
        R"(sendMessage {"chat_id":7,"text":"q","disable_web_page_preview":true,"reply_markup":)" + keys_json + "}",
        R"(sendMessage {"chat_id":7,"text":"q","disable_web_page_preview":true,"reply_markup":)" + keys_json + "}"},
       {30},
       1},
      {"message_id missing",
       {"html accept", "fail sendMessage id missing"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "x", false, std::nullopt)); },
       "none",
       {R"(sendMessage {"chat_id":42,"text":"x","disable_web_page_preview":true})"}, {}, 0},
      {"message_id fractional",
       {"fail sendMessage id fraction"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "x", false, std::nullopt)); },
       "none",
       {R"(sendMessage {"chat_id":42,"text":"x","disable_web_page_preview":true})"}, {}, 0},
      {"message_id above the signed range",
       {"fail sendMessage id big"},
       [&](const TelegramApi& a) { return id(telegram_send_message(a, 42, "x", false, std::nullopt)); },
       "none",
       {R"(sendMessage {"chat_id":42,"text":"x","disable_web_page_preview":true})"}, {}, 0},
      {"an edit to the text shown is true",
       {},
       [&](const TelegramApi& a) { return telegram_edit_message(a, 42, 3, "a&lt;b", false, std::nullopt) ? "true" : "false"; },
       "true",
       {R"(editMessageText {"chat_id":42,"message_id":3,"text":"a&lt;b","disable_web_page_preview":true})"}, {}, 0},
      {"a rich edit to the text shown is true at once",
       {},
       [&](const TelegramApi& a) { return telegram_edit_message(a, 42, 3, "a<b", true, std::nullopt) ? "true" : "false"; },
       "true",
       {R"(editMessageText {"chat_id":42,"message_id":3,"text":"a&lt;b","disable_web_page_preview":true,"parse_mode":"HTML"})"}, {}, 0},
      {"a refused rich edit goes plain",
       {"html refuse"},
       [&](const TelegramApi& a) { return telegram_edit_message(a, 42, 3, "**b**", true, std::nullopt) ? "true" : "false"; },
       "true",
       {R"(editMessageText {"chat_id":42,"message_id":3,"text":"<b>b</b>","disable_web_page_preview":true,"parse_mode":"HTML"})",
        R"(editMessageText {"chat_id":42,"message_id":3,"text":"**b**","disable_web_page_preview":true})"}, {}, 0},
      {"an edit under flood control waits and is false",
       {"html accept", "fail editMessageText flood 45"},
       [&](const TelegramApi& a) { return telegram_edit_message(a, 42, 3, "new", true, std::nullopt) ? "true" : "false"; },
       "false",
       {R"(editMessageText {"chat_id":42,"message_id":3,"text":"new","disable_web_page_preview":true,"parse_mode":"HTML"})"},
       {30},
       0},
      {"an edit of a message that is gone is false",
       {},
       [&](const TelegramApi& a) { return telegram_edit_message(a, 42, 999, "x", false, std::nullopt) ? "true" : "false"; },
       "false",
       {R"(editMessageText {"chat_id":42,"message_id":999,"text":"x","disable_web_page_preview":true})"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh seams per case keep waits and warnings apart, while the shared fake's message ids keep
    // counting.
    auto seams = std::make_shared<TelegramSeams>();
    for (const auto& line : c.script) tg.command(line);
    EXPECT_EQ(c.act(tg.api(seams)), c.result);
    EXPECT_EQ(tg.call_lines(), c.calls);
    EXPECT_EQ(seams->waits(), c.waits);
    const auto warned = seams->warned();
    ASSERT_EQ(warned.size(), c.warnings);
    for (const auto& w : warned) {
      // Every expected warning comes from a send, and none may contain the raw token.
      EXPECT_TRUE(w.starts_with("qm_hub::channels::telegram telegram: sendMessage failed (")) << w;
      EXPECT_EQ(w.find(kBotToken), std::string::npos) << w;
    }
  }
  // Only the full wording "message is not modified" counts; a bare "Not Modified" does not.
  EXPECT_TRUE(is_not_modified("Bad Request: message is not modified"));
  EXPECT_FALSE(is_not_modified("Not Modified"));
}

}  // namespace
}  // namespace qm::hub
