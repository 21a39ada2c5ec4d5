// Telegram updates taken in: messages to the inbound handling, button presses to the approvals,
// and attachments into the inbox, against the fake Bot API.
#include "qm-hub/channels/telegram_inbound.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "fake_telegram.hpp"
#include "telegram_hub.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::FakeTelegram;
using testing::kBotToken;
using testing::TelegramSeams;

// Records what it was asked; answers with its script.
class StubTranscriber final : public Transcriber {
 public:
  // The scripted result every call returns; a test swaps in an unexpected string to drive the
  // failure path, as NotesGoFirstAndLongTextsInParts does with a 5000-character error.
  qm::base::Result<std::string> answer = std::string("hello from the note");
  // Records the audio argument and the mime type joined by one space, under the mutex, before
  // returning the script; the voice test checks this pairing with ends_with("-note.oga
  // audio/ogg").
  qm::base::Result<std::string> transcribe(const std::string& audio, const std::string& mime) override {
    std::lock_guard lock(mu);
    asked.push_back(audio + " " + mime);
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// On text that does not parse, the test is marked failed with the text shown, but a default Value
// is still returned so the handler under test runs on it.
Value json(std::string_view text) {
  auto v = qm::proto::json_value_from_str(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The context is built from tg, seams and stt, so it must stay declared after them: members are
// initialised in declaration order, and moving ctx up would hand it members not yet constructed.
struct TgChat : testing::TelegramHub {
  FakeTelegram tg;
  std::shared_ptr<TelegramSeams> seams = std::make_shared<TelegramSeams>();
  std::shared_ptr<StubTranscriber> stt = std::make_shared<StubTranscriber>();
  TelegramContext ctx{h.f.conversations, tg.api(seams), std::make_shared<TailViews>(), stt};

  // Pairs a Telegram account under the given user id, by default with chat, approve and read; the
  // ASSERT inside this void helper ends only the helper, not the calling test.
  void account(const std::string& user, std::vector<std::string> scope = {"chat", "approve", "read"}) {
    ASSERT_TRUE(
        h.hub->store().upsert_chat_account(StoredChatAccount{"telegram", user, "Owner", std::move(scope), 1, std::nullopt}));
  }
  // Feeds one message object straight to the message handling, bypassing the update wrapper;
  // update below is used for callback queries.
  void handle(std::string_view message) { telegram_handle_message(ctx, json(message)); }
  void update(std::string_view update) { telegram_handle_update(ctx, json(update)); }
  // Takes the message's attachment as the owner: "42" and 42 are passed as the string and numeric
  // ids, which is why audits show the actor telegram:42.
  TakenAttachment take(std::string_view message, bool forwarded = false) {
    return telegram_take_attachment(ctx, json(message), "42", 42, forwarded);
  }
  std::string inbox() const { return h.hub->paths().hub_data_dir() + "/inbox/telegram"; }
  // The error_code overload keeps a missing inbox from throwing, so "nothing saved yet" reads as
  // an empty list; sorting makes the before and after lists comparable.
  std::vector<std::string> inbox_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inbox(), ec)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Method names of the calls since the last look.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    // FakeTelegram::method pulls the Bot API method name out of a recorded call, so the check
    // ignores the bodies.
    for (const auto& c : tg.calls()) out.push_back(FakeTelegram::method(c));
    return out;
  }
  // Keeps only the audit entries of one kind, in the order they were recorded.
  std::vector<AuditEntry> audited(std::string_view kind) {
    std::vector<AuditEntry> out;
    for (auto& e : h.f.audited())
      if (e.kind == kind) out.push_back(std::move(e));
    return out;
  }
};

// The rest is spliced in before the closing brace, so it must begin with a comma, as every
// caller's does; the chat id equals the sender id, which makes it the sender's direct chat.
std::string private_message(std::string_view rest, int64_t user = 42) {
  return R"({"message_id":5,"from":{"id":)" + std::to_string(user) + R"(,"first_name":"Ann"},"chat":{"id":)" +
         std::to_string(user) + R"(,"type":"private"})" + std::string(rest) + "}";
}

// Built with to_json rather than by hand so key order and escaping match what the channel sends
// for callback id cb1.
std::string answer_line(const std::string& text, bool alert = false) {
  return "answerCallbackQuery " + qm::proto::to_json(Value(Object{{"callback_query_id", "cb1"}, {"text", text}, {"show_alert", alert}}));
}

// The callback id is fixed at cb1 so answer_line can match it; chat and type let a test place the
// press outside the owner's direct chat.
std::string press(const std::string& data, int64_t user = 42, int64_t chat = 42, std::string type = "private") {
  return R"({"update_id":3,"callback_query":{"id":"cb1","from":{"id":)" + std::to_string(user) +
         R"(},"message":{"message_id":9,"chat":{"id":)" + std::to_string(chat) + R"(,"type":")" + type +
         R"("}},"data":")" + data + R"("}})";
}

TEST(TelegramInbound, SendersAreReadAsTheChannelNamesThem) {
  TgChat c;
  // Bots and messages without a sender id get nothing at all.
  c.handle(R"({"from":{"id":42,"is_bot":true},"chat":{"id":42,"type":"private"},"text":"/status"})");
  c.handle(R"({"from":{"id":null},"chat":{"id":42,"type":"private"},"text":"/status"})");
  c.handle(R"({"chat":{"id":42,"type":"private"},"text":"/status"})");
  EXPECT_TRUE(c.methods().empty());

  // The name an account is paired under is the sender's name as read here.
  struct Case {
    int64_t user;
    std::string from;
    std::string name;
  };
  // Expected names: first and last trimmed and joined, an empty first name falls back to the user
  // name, a present but empty user name gives an empty name, and no usable string field at all
  // gives "Telegram user".
  for (const auto& n : std::vector<Case>{{101, R"("first_name":" Ann","last_name":"Lee ")", "Ann Lee"},
                                         {102, R"("last_name":"Lee","username":"ann")", "Lee"},
                                         {103, R"("first_name":"","username":"ann")", "ann"},
                                         {104, R"("first_name":7,"username":"")", ""},
                                         {105, R"("username":5)", "Telegram user"}}) {
    SCOPED_TRACE(n.name);
    // A fresh pairing code is minted for each case through the admin request path, then sent as
    // /pair from that case's user.
    auto r = handle_admin_request(*c.h.conversations,
                                  qm::proto::AdminRequest{qm::proto::admin::PairNew{"chat", "telegram", std::nullopt}},
                                  static_cast<uint32_t>(::getppid()));
    ASSERT_TRUE(r.ok);
    const std::string code = r.data.find("code")->as_string();
    c.handle(R"({"from":{"id":)" + std::to_string(n.user) + "," + n.from + R"(},"chat":{"id":)" +
             std::to_string(n.user) + R"(,"type":"private"},"text":"/pair )" + code + R"("})");
    auto account = c.h.hub->store().get_chat_account("telegram", std::to_string(n.user));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, n.name);
  }
  // One reply per pairing, five in all; the first is the "Paired." reply sent in HTML parse mode.
  auto calls = c.tg.call_lines();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[0].starts_with(R"(sendMessage {"chat_id":101,"text":"Paired. )")) << calls[0];
  EXPECT_NE(calls[0].find(R"("parse_mode":"HTML")"), std::string::npos);
}

TEST(TelegramInbound, TextCaptionsRepliesAndForwardsReachTheConversation) {
  TgChat c;
  c.account("42");
  auto worker = std::make_shared<testing::RecordingWorker>();
  c.launcher->then(std::shared_ptr<Worker>(worker));
  // The replied-to caption reaches the worker first, wrapped as untrusted data, and the message's
  // own caption follows as a plain send.
  c.handle(private_message(R"(,"caption":"look at this","reply_to_message":{"caption":"earlier"})"));
  c.handle(private_message(R"(,"text":"/status","forward_date":1)"));
  const auto calls = worker->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("earlier"), std::string::npos);
  EXPECT_NE(calls[0].find("<untrusted-data"), std::string::npos);
  EXPECT_EQ(calls[1], "send look at this");
  // A forwarded command is text from someone else.
  EXPECT_NE(calls[2].find("/status"), std::string::npos);
  EXPECT_NE(calls[2].find("<untrusted-data"), std::string::npos);
  // Typing after a delivered message, but not after one that begins with "/", forwarded or not.
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{R"(sendChatAction {"chat_id":42,"action":"typing"})"});
  // Leading spaces do not hide a command: the message is answered with a reply instead of reaching
  // the conversation.
  c.handle(private_message(R"(,"text":"  /status")"));
  auto lines = c.tg.call_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("sendMessage ")) << lines[0];
}

TEST(TelegramInbound, NotesGoFirstAndLongTextsInParts) {
  TgChat c;
  c.account("42");
  // A failure text long enough to need two messages.
  c.stt->answer = qm::base::unexpected(std::string(5000, 'e'));
  c.tg.command("file v1 voice/file_1.oga 10");
  c.handle(private_message(R"(,"text":"/status","voice":{"file_id":"v1","mime_type":"audio/ogg"})"));
  std::vector<std::string> sent;
  std::vector<std::string> methods;
  for (const auto& call : c.tg.calls()) {
    methods.push_back(FakeTelegram::method(call));
    const Value* body = call.find("body");
    const Value* text = body && body->is_object() ? body->find("text") : nullptr;
    if (methods.back() == "sendMessage" && text) sent.push_back(text->as_string());
  }
  // The voice note is fetched and read first, so its failure note goes out before the /status
  // reply it came with.
  EXPECT_EQ(methods, (std::vector<std::string>{"getFile", "download", "sendChatAction", "sendMessage", "sendMessage",
                                               "sendMessage"}));
  ASSERT_EQ(sent.size(), 3u);
  // The note's prefix is 34 characters, so the first message is 34 plus 4062 e's, exactly 4096;
  // the second carries the remaining 5000 - 4062 = 938.
  EXPECT_EQ(sent[0], "I could not read that voice note: " + std::string(4096 - 34, 'e'));
  EXPECT_EQ(sent[1], std::string(5000 - (4096 - 34), 'e'));
  // Then the command's own reply.
  EXPECT_FALSE(sent[2].empty());
  EXPECT_EQ(sent[2].find("I could not"), std::string::npos);
}

TEST(TelegramInbound, TailRegistersALiveViewOfItsPane) {
  TgChat c;
  c.account("42");
  c.handle(private_message(R"(,"text":"/tail 3")"));
  auto views = c.ctx.views->list();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].pane, 3u);
  EXPECT_EQ(views[0].chat, 42);
  // The pane's screen is held as a code block, opened by three backticks.
  EXPECT_TRUE(views[0].text.starts_with("```"));
  // The view is stamped with the hub's monotonic clock and lives kTailViewLife past that stamp.
  EXPECT_EQ(views[0].until - views[0].last, kTailViewLife);
  EXPECT_EQ(views[0].last, c.h.hub->monotonic_now());

  // A Claude Code conversation has no pane to follow.
  c.launcher->then(std::shared_ptr<Worker>(std::make_shared<testing::RecordingWorker>()));
  c.handle(private_message(R"(,"text":"hello")"));
  c.handle(private_message(R"(,"text":"/tail")"));
  EXPECT_EQ(c.ctx.views->list().size(), 1u);
  // Nor does a group.
  c.handle(R"({"from":{"id":42},"chat":{"id":-5,"type":"group"},"text":"/tail 3"})");
  EXPECT_EQ(c.ctx.views->list().size(), 1u);
}

TEST(TelegramInbound, ButtonPresses) {
  TgChat c;
  c.account("42");
  c.h.hub->links().set("listen", "127.0.0.1:7425");
  // Three open approvals: low and other at tier 1, high at tier 3, which needs the phone.
  ApprovalRequest request;
  request.summary = "rm -rf build";
  request.requester = "claude";
  request.action = Value("rm");
  request.tier = 1;
  const auto low = c.h.hub->approvals().open(request, c.h.hub->clock_ms()).info;
  request.tier = 3;
  const auto high = c.h.hub->approvals().open(request, c.h.hub->clock_ms()).info;
  request.tier = 1;
  const auto other = c.h.hub->approvals().open(request, c.h.hub->clock_ms()).info;

  // Outside the owner's own direct chat.
  c.update(press("a:" + low.id + ":y", 42, -100, "group"));
  c.update(press("a:" + low.id + ":y", 42, 43));
  c.update(press("a:" + low.id + ":y", 42, 42, "group"));
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>(3, answer_line("Not available here.")));
  const auto refused = c.audited("approval.refused");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].actor, "telegram:42");
  EXPECT_EQ(qm::proto::to_json(refused[0].data), R"({"why":"a button outside the owner's direct chat"})");

  // A wrong answer letter, a missing answer, a wrong prefix, empty data and a trailing colon are
  // all unknown buttons, so only a:<id>:y or a:<id>:n is accepted.
  for (const std::string& data : std::vector<std::string>{"a:" + low.id + ":x", "a:" + low.id, "b:" + low.id + ":y", "",
                                                          "a:" + low.id + ":y:"}) {
    c.update(press(data));
    EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{answer_line("Unknown button.")}) << data;
  }
  // A well-formed press for an id the approvals do not know.
  c.update(press("a:ap_gone:y"));
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{answer_line("That question is gone.")});

  // A question that needs the phone: a dialog, then where to approve it, plainly.
  c.h.hub->links().set_phone_road("relay", "https://relay.example/p/abc");
  c.update(press("a:" + high.id + ":y"));
  EXPECT_EQ(c.tg.call_lines(),
            (std::vector<std::string>{
                answer_line("This one needs your phone: a chat button cannot approve it.", true),
                "sendMessage " + qm::proto::to_json(Value(Object{
                                     {"chat_id", 42},
                                     {"text", "Approve on your phone: https://relay.example/p/abc/#approve=" + high.id},
                                     {"disable_web_page_preview", true}}))}));

  c.update(press("a:" + low.id + ":y"));
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{answer_line("Approved.")});
  c.update(press("a:" + other.id + ":n"));
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{answer_line("Denied.")});

  // A stranger's press is refused by the approvals with their own text.
  c.update(press("a:" + high.id + ":n", 77, 77));
  auto lines = c.tg.call_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"(answerCallbackQuery {"callback_query_id":"cb1","text":")")) << lines[0];
  EXPECT_EQ(lines[0].find("Approved"), std::string::npos);

  // Answers are cut to 190 characters.
  telegram_answer_callback(c.ctx.api, "cb1", std::string(300, 'a'), false);
  EXPECT_EQ(c.tg.call_lines(), std::vector<std::string>{answer_line(std::string(189, 'a') + "\u2026")});
}

TEST(TelegramAttachments, SavedPrivatelyReadInOrAnnounced) {
  TgChat c;
  c.tg.command("file big photos/file_7.jpg 2000");
  // Of the photo's sizes the last entry is fetched, even though it gives no file_size; the getFile
  // line below checks it.
  const auto photo = c.take(R"({"caption":"look","photo":[{"file_id":"small","file_size":10},{"file_id":"big"}]})");
  ASSERT_EQ(photo.files.size(), 1u);
  EXPECT_TRUE(photo.notes.empty());
  auto saved = c.inbox_files();
  ASSERT_EQ(saved.size(), 1u);
  const std::string name = saved[0].substr(c.inbox().size() + 1);
  // A 7-character prefix, a hyphen, then the 10-character "file_7.jpg" from the end of Telegram's
  // file path.
  EXPECT_EQ(name.size(), 7u + 1 + 10);
  EXPECT_TRUE(name.ends_with("-file_7.jpg")) << name;
  EXPECT_EQ(photo.files[0].name, "file_7.jpg");
  EXPECT_EQ(photo.files[0].text, "a file of 2000 bytes (image/jpeg) was saved at " + saved[0]);
  struct stat st {};
  // The inbox directory is 0700 and each saved file 0600, written at its full size.
  ASSERT_EQ(::stat(c.inbox().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 2000);
  const auto audit = c.audited("file.in");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].actor, "telegram:42");
  EXPECT_EQ(audit[0].channel, "telegram");
  EXPECT_EQ(qm::proto::to_json(audit[0].data), R"({"name":"file_7.jpg","mime":"image/jpeg","size":2000,"kind":"photo"})");
  EXPECT_EQ(c.tg.call_lines()[0], R"(getFile {"file_id":"big"})");

  struct Case {
    std::string name;
    std::string file_name;
    int size;
    std::string mime;
    std::string kept;
    bool read_in;
  };
  // Text extensions match in any case; 102400 bytes is the largest file read in, so 102401 is only
  // announced; a text mime type reads in a file with no extension; characters not kept are dropped
  // from the name, and a name left empty is saved as "file".
  for (const auto& t : std::vector<Case>{
           {"any case of a text extension", "Notes.MD", 100, "", "Notes.MD", true},
           {"the most read in", "log.txt", 102400, "", "log.txt", true},
           {"one byte more", "log.txt", 102401, "", "log.txt", false},
           {"a text type", "data", 5, "text/plain", "data", true},
           {"unkept characters", "my \"report\"/v2.pdf", 5, "application/pdf", "myreportv2.pdf", false},
           {"no kept character", "\"  /\"", 5, "", "", false},
       }) {
    SCOPED_TRACE(t.name);
    // The fake serves a file of that many "x" bytes under id d<size>, which is what the read-in
    // text is compared with.
    c.tg.command("file d" + std::to_string(t.size) + " documents/doc" + std::to_string(t.size) + " " +
                 std::to_string(t.size));
    // Without a mime type the channel reports application/octet-stream, as the expectations below
    // assume.
    Object doc{{"file_id", "d" + std::to_string(t.size)}, {"file_name", t.file_name}};
    if (!t.mime.empty()) doc.insert_or_assign("mime_type", t.mime);
    const auto before = c.inbox_files();
    const auto got = c.take(qm::proto::to_json(Value(Object{{"document", Value(std::move(doc))}})));
    const auto after = c.inbox_files();
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string path;
    // The saved file is found by diffing the inbox before and after, since its prefix is not known
    // in advance.
    for (const auto& p : after)
      if (std::find(before.begin(), before.end(), p) == before.end()) path = p;
    EXPECT_TRUE(path.ends_with("-" + (t.kept.empty() ? std::string("file") : t.kept))) << path;
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].name, t.kept);
    const std::string mime = t.mime.empty() ? "application/octet-stream" : t.mime;
    if (t.read_in) EXPECT_TRUE(got.files[0].text == std::string(static_cast<std::size_t>(t.size), 'x'));
    else EXPECT_EQ(got.files[0].text, fmt::format("a file of {} bytes ({}) was saved at {}", t.size, mime, path));
    EXPECT_EQ(qm::proto::to_json(c.audited("file.in").back().data),
              qm::proto::to_json(Value(Object{{"name", t.kept}, {"mime", mime}, {"size", t.size}, {"kind", "document"}})));
  }
  // Only the last extension counts, in any case; a leading dot still makes an extension, while a
  // bare "txt" has none.
  EXPECT_TRUE(is_text_like_file("a.JSON"));
  EXPECT_TRUE(is_text_like_file(".patch"));
  EXPECT_FALSE(is_text_like_file("txt"));
  EXPECT_FALSE(is_text_like_file("a.txt.gz"));
}

TEST(TelegramAttachments, FailuresBecomeNotes) {
  TgChat c;
  // Announced too large: nothing is asked of Telegram.
  auto got = c.take(R"({"document":{"file_id":"x","file_size":25000000}})");
  EXPECT_EQ(got.notes, std::vector<std::string>{"That file is over 20 MB, which is the most Telegram lets a bot download."});
  EXPECT_TRUE(c.methods().empty());

  got = c.take(R"({"document":{"file_id":"unknown"}})");
  EXPECT_EQ(got.notes, std::vector<std::string>{"I could not get that file from Telegram: Bad Request: invalid file_id"});

  c.tg.command("file d1 documents/a.txt 3");
  c.tg.command("fail download 404");
  got = c.take(R"({"document":{"file_id":"d1"}})");
  EXPECT_EQ(got.notes, std::vector<std::string>{"I could not download that file: Telegram answered 404 for the file"});

  // A dropped connection still gives a note, and the token in the download address does not appear
  // in it.
  c.tg.command("fail download close");
  got = c.take(R"({"document":{"file_id":"d1"}})");
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_TRUE(got.notes[0].starts_with("I could not download that file: ")) << got.notes[0];
  EXPECT_EQ(got.notes[0].find(kBotToken), std::string::npos);

  // The failure text names the address, token masked.
  c.ctx.api.api_base = "http://127.0.0.1:1";
  got = telegram_take_attachment(c.ctx, json(R"({"document":{"file_id":"d1"}})"), "42", 42, false);
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_EQ(got.notes[0].find(kBotToken), std::string::npos);

  // No file id, or no attachment: nothing at all.
  EXPECT_TRUE(c.take(R"({"document":{"file_id":5}})").notes.empty());
  EXPECT_TRUE(c.take(R"({"photo":[],"text":"x"})").notes.empty());
  EXPECT_TRUE(c.inbox_files().empty());
  EXPECT_TRUE(c.audited("file.in").empty());
}

TEST(TelegramAttachments, VoiceNotesAreTranscribedOnlyWhenTheyAreVoice) {
  TgChat c;
  c.tg.command("file v documents/note.oga 64");
  // A voice note with an audio mime type is saved, typed for, passed to the transcriber, and
  // returned as one file named kTranscribedName holding the transcript.
  const auto voice = c.take(R"({"voice":{"file_id":"v","mime_type":"audio/ogg"}})");
  ASSERT_EQ(voice.files.size(), 1u);
  EXPECT_EQ(voice.files[0].name, kTranscribedName);
  EXPECT_EQ(voice.files[0].text, "hello from the note");
  EXPECT_EQ(c.tg.call_lines().back(), R"(sendChatAction {"chat_id":42,"action":"typing"})");
  ASSERT_EQ(c.stt->asked.size(), 1u);
  EXPECT_TRUE(c.stt->asked[0].ends_with("-note.oga audio/ogg")) << c.stt->asked[0];

  // A forwarded voice note is still saved, which is why the inbox now holds two files, but it is
  // never passed to the transcriber.
  const auto forwarded = c.take(R"({"voice":{"file_id":"v"}})", true);
  EXPECT_TRUE(forwarded.files.empty());
  EXPECT_EQ(forwarded.notes, std::vector<std::string>{"That voice note was forwarded, so it is saved but not opened. "
                                                      "Send it again yourself if you want it read."});
  EXPECT_EQ(c.inbox_files().size(), 2u);

  // An audio attachment with an audio/mpeg mime type is transcribed too, raising the count to two.
  const auto mp3 = c.take(R"({"audio":{"file_id":"v","mime_type":"audio/mpeg","file_name":"song.mp3"}})");
  EXPECT_EQ(mp3.files.at(0).name, kTranscribedName);
  EXPECT_EQ(c.stt->asked.size(), 2u);

  // A video note, a document with an audio mime type, and audio with no mime type are saved and
  // announced but not transcribed.
  for (const char* other : {R"({"video_note":{"file_id":"v","mime_type":"video/mp4"}})",
                            R"({"document":{"file_id":"v","mime_type":"audio/ogg","file_name":"a.oga"}})",
                            R"({"audio":{"file_id":"v"}})"}) {
    const auto saved = c.take(other);
    ASSERT_EQ(saved.files.size(), 1u) << other;
    EXPECT_TRUE(saved.files[0].text.starts_with("a file of 64 bytes (")) << saved.files[0].text;
  }
  EXPECT_EQ(c.stt->asked.size(), 2u);

  // Without a transcriber the voice note is still saved and audited: voice, forwarded, mp3, the
  // three others and this one make the seven file.in entries.
  c.ctx.transcriber = nullptr;
  const auto none = c.take(R"({"voice":{"file_id":"v"}})");
  EXPECT_EQ(none.notes, std::vector<std::string>{"I cannot transcribe voice notes on this machine yet (the speech "
                                                 "model or helper is missing)."});
  EXPECT_EQ(c.audited("file.in").size(), 7u);
}

TEST(TelegramAttachments, OnlyAnOwnerThatMayChatDownloads) {
  TgChat c;
  c.tg.command("file d documents/a.txt 3");
  const std::string with_file = R"(,"caption":"the caption","document":{"file_id":"d","file_name":"a.txt"})";
  c.account("42");
  c.account("43", {"read"});  // paired with a code that carried no chat scope
  c.account("44");
  ASSERT_TRUE(c.h.hub->store().revoke_chat_account("telegram", "44", 2));
  auto worker = std::make_shared<testing::RecordingWorker>();
  c.launcher->then(std::shared_ptr<Worker>(worker));

  // A group message from the owner, then users 43 (no chat scope), 44 (revoked) and 45 (unpaired),
  // then the owner while remote access is cut: none of them downloads or reaches the worker.
  c.handle(R"({"from":{"id":42},"chat":{"id":-7,"type":"group"})" + with_file + "}");
  for (int64_t user : {43, 44, 45}) c.handle(private_message(with_file, user));
  c.h.conversations->cut_remote_access();
  c.handle(private_message(with_file));
  c.h.hub->restore_remote_access();
  for (const auto& m : c.methods()) EXPECT_NE(m, "getFile");
  EXPECT_TRUE(c.inbox_files().empty());
  EXPECT_TRUE(worker->calls().empty());

  // The owner's file and caption both reach the conversation.
  c.handle(private_message(with_file));
  const auto calls = worker->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The text file is read into the conversation as "[a.txt]" followed by its content, and the
  // caption follows as its own send.
  EXPECT_NE(calls[0].find("[a.txt]\nxxx"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], "send the caption");
}

}  // namespace
}  // namespace qm::hub
