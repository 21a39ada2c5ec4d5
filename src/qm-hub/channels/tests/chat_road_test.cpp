// One chat's road through a real hub, in process: pairing, a message answered by the Claude Code
// stand-in, and a voice note through the real ffmpeg and qm-stt delivered as an attachment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "claude_test_support.hpp"
#include "voice_test_support.hpp"
#include "qm-hub/channels/inbound.hpp"
#include "qm-hub/channels/voice.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/ops/chat_commands.hpp"
#include "scoped_env.hpp"

namespace qm::hub {
namespace {

namespace fs = std::filesystem;
using testing::must_run;

TEST(ChatRoad, PairTalkAndSendAVoiceNote) {
#ifndef QM_STT_PROGRAM
  GTEST_FAIL() << "this build has no qm-stt";
#else
  testing::ClaudeHub c;
  c.make();
  auto offer = handle_admin_request(
      *c.h.conversations, qm::proto::AdminRequest{qm::proto::admin::PairNew{"chat", "telegram", std::nullopt}},
      static_cast<uint32_t>(::getppid()));
  ASSERT_TRUE(offer.ok);
  auto message = [](std::string text) {
    InboundMessage m;
    m.channel = "telegram";
    m.sender = "1001";
    m.sender_name = "Owner";
    m.chat = "1001";
    m.text = std::move(text);
    m.direct = true;
    return m;
  };
  EXPECT_EQ(handle_inbound(*c.h.conversations, message("/pair " + offer.data.find("code")->as_string())),
            InboundOutcome{InboundOutcome::Replies{
                {"Paired. You can talk to this machine from here now. " + std::string(kChatHelpLine)}}});

  auto hello = handle_inbound(*c.h.conversations, message("hello"));
  ASSERT_TRUE(std::holds_alternative<InboundOutcome::Delivered>(hello.v));
  const std::string id = std::get<InboundOutcome::Delivered>(hello.v).conversation;
  EXPECT_EQ(c.h.row(id).chat, "telegram:1001");
  ASSERT_TRUE(testing::wait_for([&] { return !c.texts_by(id, "claude").empty(); }));
  EXPECT_EQ(c.texts_by(id, "claude").front(), "Hello, \nowner");

  // The note as a chat sends it: OGG/Opus of spoken words.
  const std::string wav = c.tmp / "spoken.wav";
  const std::string note = c.tmp / "note.ogg";
  testing::spoken_note("please check the shop", wav, note);
  const std::string models = c.paths.models_dir();
  fs::create_directories(models);
  must_run({"/usr/bin/python3", QM_MAKE_WHISPER_MODEL, "--english", models + "/ggml-tiny.en.bin"});
  qm::testing::EnvGuard env;
  env.set("QM_STT_BIN", QM_STT_PROGRAM);
  auto voice = start_voice(c.settings, c.paths);
  ASSERT_TRUE(voice) << voice.error();
  auto heard = (*voice)->transcribe(note, "audio/ogg");
  // Random weights hear noise; the road needs words, and "no words" would show as the answer.
  ASSERT_TRUE(heard) << heard.error();

  auto with_note = message("");
  with_note.files = {{"voice note", *heard}};
  EXPECT_EQ(handle_inbound(*c.h.conversations, with_note), InboundOutcome{InboundOutcome::Delivered{id}});
  std::vector<std::string> attached;
  for (const auto& m : c.messages(id))
    if (m.trust == qm::proto::Trust::attachment) attached.push_back(m.text);
  EXPECT_EQ(attached, std::vector<std::string>{"[voice note]\n" + *heard});
  EXPECT_TRUE(fs::is_empty(c.paths.hub_data_dir() + "/stt"));
#endif
}

}  // namespace
}  // namespace qm::hub
