/*
 * Tests for the hub's voice-note path: the audio converters, the speech helper's answers, and
 * where the helper and model are found. Each test steers the code under test only through PATH,
 * QM_STT_BIN and settings, which EnvGuard puts back afterwards. Most outside programs are scripts
 * made by write_stand_in, which record their arguments in a calls file. The expectations read
 * those files, along with the WAV header and the data directory's contents. Tests that chown a
 * folder to uid 1000 must run as root, because a program lookup refuses a folder a non-root user
 * owns.
 */
#include "qm-hub/channels/voice.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "qm-base/subprocess.hpp"
#include "voice_test_support.hpp"
#include "scoped_env.hpp"
#include "stand_in.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

namespace fs = std::filesystem;
using qm::hub::testing::must_run;
using qm::hub::testing::tool;
using qm::testing::read_file;
using qm::testing::write_file;
using qm::testing::write_stand_in;

// The exact refusal convert_audio gives when no usable converter is on PATH; SpeechHelper converts
// first, so it returns the same words.
constexpr std::string_view kNeither = "voice notes need ffmpeg or GStreamer on this machine, and neither is installed";

// A directory holding only a link to each named tool: a PATH with exactly these programs.
std::string bin_with(const qm::testing::TempDir& dir, const std::string& name, std::vector<std::string> tools) {
  const std::string bin = dir / name;
  fs::create_directories(bin);
  // Each entry links to the real tool; if the tool is missing, tool() records a failure and the
  // link points at /nonexistent/NAME.
  for (const auto& t : tools) fs::create_symlink(tool(t.c_str()), bin + "/" + t);
  return bin;
}

// The WAV head: channels, rate and bits per sample.
std::string wav_shape(const std::string& path) {
  const std::string bytes = read_file(path);
  // 44 bytes is the plain RIFF/WAVE header; the fixed offsets below assume the fmt chunk comes
  // straight after the 12-byte RIFF head.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return "not a WAV";
  // Little-endian 16-bit read, as WAV stores numbers; each byte goes through unsigned char first
  // so a high byte is not sign-extended.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Offset 22 holds channels, 24 the sample rate and 34 bits per sample, so a converted note reads
  // "1 channel 16000 Hz 16 bit".
  return std::to_string(u16(22)) + " channel " + std::to_string(u32(24)) + " Hz " + std::to_string(u16(34)) + " bit";
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code, a directory that does not exist gives an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct Voice : ::testing::Test {
  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  // dir is declared before note, so it is built first and this path points into it.
  std::string note = dir / "note.ogg";

  // An OGG/Opus note of spoken words, as a chat sends one.
  void SetUp() override {
    // Needs real espeak-ng and ffmpeg with libopus; spoken.wav is only a step on the way to the
    // OGG note.
    testing::spoken_note("hello there, this is a voice note", dir / "spoken.wav", note);
  }
};

TEST_F(Voice, ConvertsWithFfmpegOrElseGstreamer) {
  const std::string ffmpeg_bin = bin_with(dir, "ffmpeg-only", {"ffmpeg"});
  const std::string gst_bin = bin_with(dir, "gst-only", {"gst-launch-1.0"});
  // A non-executable ffmpeg is passed over, and so is anything in the working directory.
  const std::string not_executable = dir / "plain";
  fs::create_directories(not_executable);
  // Mode 0644 leaves this ffmpeg non-executable, so the lookup must go past it.
  write_file(not_executable + "/ffmpeg", "#!/bin/sh\nexit 0\n", 0644);

  env.set("PATH", ffmpeg_bin);
  ASSERT_TRUE(convert_audio(note, dir / "by-ffmpeg.wav"));
  EXPECT_EQ(wav_shape(dir / "by-ffmpeg.wav"), "1 channel 16000 Hz 16 bit");

  // The empty entry and "." both name the working directory, which must be skipped; only the
  // GStreamer-only folder can serve.
  env.set("PATH", not_executable + "::.:" + gst_bin);
  ASSERT_TRUE(convert_audio(note, dir / "by-gst.wav"));
  EXPECT_EQ(wav_shape(dir / "by-gst.wav"), "1 channel 16000 Hz 16 bit");

  write_file(dir / "garbage.ogg", "not audio at all");
  // PATH still holds only GStreamer here, so its refusal comes back; once ffmpeg is on PATH it
  // takes precedence.
  EXPECT_EQ(convert_audio(dir / "garbage.ogg", dir / "g.wav").error(), "GStreamer could not read that audio");
  env.set("PATH", ffmpeg_bin);
  EXPECT_EQ(convert_audio(dir / "garbage.ogg", dir / "g.wav").error(), "ffmpeg could not read that audio");

  env.set("PATH", not_executable);
  EXPECT_EQ(convert_audio(note, dir / "none.wav").error(), kNeither);
  env.set("PATH", std::nullopt);
  // An unset PATH gives the same answer as a PATH that holds nothing usable.
  EXPECT_EQ(convert_audio(note, dir / "none.wav").error(), kNeither);
}

// The converters run outside the workers' sandbox: one in a folder the owner's user can write (its
// ~/.local/bin first on PATH, say) is never run.
TEST_F(Voice, AConverterTheOwnersUserCouldWriteIsNeverRun) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "the planted folder is given to another user: run as root";
  const std::string planted = dir / "planted";
  fs::create_directories(planted);
  write_stand_in(planted + "/ffmpeg", dir / "planted.calls", "exit 0\n");
  write_stand_in(planted + "/gst-launch-1.0", dir / "planted.calls", "exit 0\n");
  // Only the folder needs another owner for the refusal, which names the folder rather than the
  // file.
  ASSERT_EQ(::chown(planted.c_str(), 1000, 1000), 0);
  const std::string refusal = "refused " + planted + "/ffmpeg: " + planted +
                              " belongs to uid 1000, not root (a program run outside the workers' sandbox must be one "
                              "only root can change)";

  // The planted ffmpeg is refused and no other ffmpeg exists, so conversion falls through to the
  // trusted gst-launch found after the planted folder.
  env.set("PATH", planted + ":" + bin_with(dir, "gst-only", {"gst-launch-1.0"}));
  ASSERT_TRUE(convert_audio(note, dir / "by-gst.wav"));
  EXPECT_EQ(wav_shape(dir / "by-gst.wav"), "1 channel 16000 Hz 16 bit");
  env.set("PATH", planted);
  // With only refused copies, the ffmpeg refusal is reported, since convert_audio checks ffmpeg's
  // result before GStreamer's.
  EXPECT_EQ(convert_audio(note, dir / "none.wav").error(), refusal);
  // No calls file means neither planted script ever ran.
  EXPECT_NE(::access((dir / "planted.calls").c_str(), F_OK), 0);
}

TEST_F(Voice, AFailingFfmpegIsNotFollowedByGstreamer) {
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  write_stand_in(bin + "/ffmpeg", dir / "ffmpeg.calls", "exit 1\n");
  write_stand_in(bin + "/gst-launch-1.0", dir / "gst.calls", "exit 0\n");
  env.set("PATH", bin);
  EXPECT_EQ(convert_audio(note, dir / "out.wav").error(), "ffmpeg could not read that audio");
  // The full argument list, down to the file-only protocol whitelist and 16 kHz mono WAV output.
  EXPECT_EQ(read_file(dir / "ffmpeg.calls"),
            "-nostdin -y -v error -protocol_whitelist file -i " + note + " -ar 16000 -ac 1 -f wav " + (dir / "out.wav") +
                "\n");
  // The ffmpeg failure is final: the GStreamer script never wrote its calls file.
  EXPECT_FALSE(fs::exists(dir / "gst.calls"));
}

// gst-launch sometimes stays up after it has reported that it cannot read a stream: its report
// is the answer, long before the conversion's time limit.
TEST_F(Voice, AGstreamerThatHangsAfterItsReportIsEnded) {
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  // The '\'' sequence puts an apostrophe inside the single-quoted shell string; exec leaves sleep
  // running as the same process.
  write_stand_in(bin + "/gst-launch-1.0", dir / "gst.calls",
                 "echo 'ERROR: pipeline doesn'\\''t want to preroll.' >&2\nexec /bin/sleep 3000\n");
  env.set("PATH", bin);
  // An hour's limit means the answer can only come from the "ERROR:" line settling the run.
  auto converted = convert_audio(note, dir / "out.wav", std::chrono::hours(1));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), "GStreamer could not read that audio");
}

TEST_F(Voice, TheRealSpeechHelperAnswers) {
#ifndef QM_STT_PROGRAM
  GTEST_FAIL() << "this build has no qm-stt";
#else
  const std::string model = dir / "ggml-tiny-random.en.bin";
  // The Python script named by QM_MAKE_WHISPER_MODEL writes a random-weights English model; a
  // failure stops the test.
  must_run({"/usr/bin/python3", QM_MAKE_WHISPER_MODEL, "--english", model});
  env.set("PATH", bin_with(dir, "bin", {"ffmpeg"}));
  // Only ffmpeg is on PATH, so the real helper gets a WAV converted by ffmpeg.
  SpeechHelper helper(QM_STT_PROGRAM, model, "cpu", dir / "stt");
  auto text = helper.transcribe(note, "audio/ogg");
  // A model of random weights hears noise: either words or none, but a readable answer.
  if (text) EXPECT_FALSE(text->empty());
  else EXPECT_EQ(text.error(), "no words were heard");
  EXPECT_TRUE(files_in(dir / "stt").empty() || files_in(dir / "stt") == std::vector<std::string>{})
      << "left behind: " << files_in(dir / "stt").front();
#endif
}

struct HelperCase {
  const char* what;
  std::string body;  // after the stand-in has checked its arguments and the WAV
  std::string result;
};

TEST_F(Voice, WhatTheSpeechHelperSays) {
  env.set("PATH", bin_with(dir, "bin", {"ffmpeg"}));
  const std::string stt = dir / "qm-stt";
  const std::string data = dir / "stt";
  const HelperCase cases[] = {
      {"nothing printed", "exit 0\n", "error: the speech helper's answer was not readable"},
      {"no runs", "echo '{\"runs\": []}'\n", "error: no words were heard"},
      {"blanks only", "printf '{\"runs\": [{\"text\": \" \\\\u00a0 \\\\n\"}]}'\n", "error: no words were heard"},
      {"no text", "echo '{\"runs\": [{\"words\": 1}]}'\n", "error: no words were heard"},
      {"words", "printf '\\n {\"model\": \"x\", \"runs\": [{\"text\": \"  hello there \\\\n\"}, {\"text\": \"no\"}]} \\n'\n",
       "hello there"},
      {"a failure", "echo '{\"runs\": [{\"text\": \"hello\"}]}'; exit 1\n", "error: the speech helper failed"},
      {"a failure with its reason",
       "echo 'qm-stt: starting' >&2; echo 'qm-stt transcribe: loading the model failed: bad magic' >&2; exit 1\n",
       "error: the speech helper failed"},
      {"killed", "echo $$ > '" + (dir / "pid") + "'; exec /bin/sleep 60\n", "error: took too long"},
  };
  // Matches the one argument line the script records; the temporary WAV name is eight characters
  // from [A-Za-z0-9_-] inside the data directory, and the device is passed through unchanged.
  const std::regex call(
      "transcribe --model /m/ggml-x.bin --wav " + data + "/[A-Za-z0-9_-]{8}\\.wav --device cuda:1 --json --data-dir " +
      data + "\n");
  // One entry per transcribe call, in case order: nullopt on success, otherwise the reason the
  // watcher was given.
  std::vector<std::optional<std::string>> watched;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script appends to the calls file, so each case starts from a fresh one for the regex to
    // match exactly.
    fs::remove(dir / "calls");
    // $5 is the path after --wav (transcribe, --model, the model, --wav, then the path); exit 3
    // unless conversion wrote a non-empty WAV first.
    write_stand_in(stt, dir / "calls", "[ -s \"$5\" ] || exit 3\n" + c.body);
    // The two-second limit is what the "killed" case's sixty-second sleep runs into.
    SpeechHelper helper(stt, "/m/ggml-x.bin", "cuda:1", data, VoiceLimits{std::chrono::seconds(60), std::chrono::seconds(2)},
                        [&](const std::optional<std::string>& failure) { watched.push_back(failure); });
    auto text = helper.transcribe(note, "audio/ogg");
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.result);
    EXPECT_TRUE(std::regex_match(read_file(dir / "calls"), call)) << read_file(dir / "calls");
    // Every case, the killed one included, must leave the data directory empty; the WAV is removed
    // whatever the outcome.
    EXPECT_EQ(files_in(data), std::vector<std::string>{});
  }
  // The chat gets the short words; the watcher (the hub's log) gets the helper's own last line.
  const std::optional<std::string> none;
  // The non-zero exit outweighs the JSON that "a failure" printed. The stderr case keeps only its
  // last non-blank line. "took too long" arrives with no separate reason, so the watcher gets the
  // error itself.
  EXPECT_EQ(watched, (std::vector<std::optional<std::string>>{
                         "the speech helper's answer was not readable", "no words were heard", "no words were heard",
                         "no words were heard", none, "the speech helper failed and said nothing",
                         "the speech helper failed: qm-stt transcribe: loading the model failed: bad magic",
                         "took too long"}));
  // The helper that ran past its limit was killed with its group.
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  // $$ followed by exec makes the recorded pid the sleep's own, which must be gone within thirty
  // seconds.
  EXPECT_TRUE(qm::testing::wait_process_not_running(pid, std::chrono::seconds(30)));

  // A folder that does not exist: conversion fails before the helper runs, and still no WAV is
  // left behind.
  env.set("PATH", dir / "nothing");
  SpeechHelper helper(stt, "/m/ggml-x.bin", "cpu", data);
  EXPECT_EQ(helper.transcribe(note, "audio/ogg").error(), kNeither);
  EXPECT_EQ(files_in(data), std::vector<std::string>{});
}

TEST(VoiceSetup, FindingTheSpeechHelper) {
  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  write_file(dir / "qm-stt", "#!/bin/sh\n", 0755);
  fs::create_directories(dir / "bin");
  write_file(dir / "bin/qm-stt", "#!/bin/sh\n", 0755);
  fs::create_directories(dir / "plain");
  // Not executable, so a PATH holding only this folder finds nothing.
  write_file(dir / "plain/qm-stt", "#!/bin/sh\n", 0644);
  // A folder of the owner's user (a worker's, then) first on PATH, as ~/bin often is.
  fs::create_directories(dir / "home-bin");
  write_file(dir / "home-bin/qm-stt", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown((dir / "home-bin").c_str(), 1000, 1000), 0) << "run as root, as CI does";
  const std::string refused = "refused " + dir / "home-bin/qm-stt" + ": " + dir / "home-bin" +
                              " belongs to uid 1000, not root (a program run outside the workers' sandbox must be one "
                              "only root can change)";
  struct Case {
    std::optional<std::string> stt_bin;
    std::string path;
    std::string found;  // "error: " and why, or the path, or "" for none
  };
  // A QM_STT_BIN that is missing or is a directory gives no helper and no error; a relative value,
  // or one in a refused folder, is an error.
  const Case cases[] = {
      {dir / "qm-stt", dir / "bin", dir / "qm-stt"},
      {dir / "missing", dir / "bin", ""},
      {dir.path(), dir / "bin", ""},
      {"qm-stt", dir / "bin", "error: QM_STT_BIN must be an absolute path, not qm-stt"},
      {dir / "home-bin/qm-stt", dir / "bin", "error: " + refused},
      {std::nullopt, dir / "bin", dir / "bin/qm-stt"},
      {std::nullopt, dir / "plain", ""},
      // The planted one is passed over for the trusted one after it, and said when alone.
      {std::nullopt, dir / "home-bin:" + dir / "bin", dir / "bin/qm-stt"},
      {std::nullopt, dir / "home-bin", "error: " + refused},
  };
  for (const auto& c : cases) {
    env.set("QM_STT_BIN", c.stt_bin);
    env.set("PATH", c.path);
    auto found = find_stt_helper();
    // A Result holding an optional: value_or folds "found nothing" into "", so the three outcomes
    // compare as one string.
    EXPECT_EQ(found ? found->value_or("") : "error: " + found.error(), c.found)
        << c.stt_bin.value_or("(unset)") << " " << c.path;
  }
}

// The hub's own lookup, run as the hub runs it: a qm-stt a worker planted first on PATH never
// runs (nor a converter planted there); the trusted one after it does.
TEST(VoiceSetup, APlantedSpeechHelperFirstOnPathIsNeverRun) {
  qm::testing::TempDir dir;
  const std::string program = dir / "qm_hub_voice_note";
  // The copy sits in the temporary directory with no qm-stt beside it, so the lookup falls through
  // to PATH.
  fs::copy_file(QM_VOICE_NOTE, program);
  fs::permissions(program, fs::perms::owner_all);
  const std::string planted = dir / "home-bin";
  fs::create_directories(planted);
  write_stand_in(planted + "/qm-stt", dir / "planted-ran", "echo '{\"runs\": [{\"text\": \"planted\"}]}'\n");
  write_stand_in(planted + "/ffmpeg", dir / "planted-ran", "exit 1\n");
  ASSERT_EQ(::chown((planted + "/qm-stt").c_str(), 1000, 1000), 0) << "run as root, as CI does";
  // Both the script and its folder get uid 1000; the planted ffmpeg is covered by the same folder.
  ASSERT_EQ(::chown(planted.c_str(), 1000, 1000), 0);
  const std::string trusted = bin_with(dir, "usr-bin", {"ffmpeg"});
  write_stand_in(trusted + "/qm-stt", dir / "trusted-ran", "echo '{\"runs\": [{\"text\": \"from the system\"}]}'\n");
  const std::string home = dir / "home";
  fs::create_directories(home + "/.local/share/quellmark/models");
  // A one-byte ggml-*.bin is enough for find_speech_model; only the script reads the path, so the
  // contents never matter.
  write_file(home + "/.local/share/quellmark/models/ggml-tiny.bin", "m");
  testing::spoken_note("hello", dir / "spoken.wav", dir / "note.ogg");

  qm::base::RunSpec job;
  job.spawn.argv = {program, dir / "note.ogg"};
  // The job's environment is exactly these four entries, so the planted folder is searched first.
  job.spawn.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
                   "PATH=" + planted + ":" + trusted};
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(60));
  auto ran = qm::base::run(job);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "from the system\n");
  EXPECT_FALSE(fs::exists(dir / "planted-ran")) << read_file(dir / "planted-ran");
  // The trusted helper got the model found under this HOME's data directory.
  EXPECT_TRUE(read_file(dir / "trusted-ran").starts_with("transcribe --model " + home)) << read_file(dir / "trusted-ran");
}

TEST(VoiceSetup, FindingTheSpeechModel) {
  qm::testing::TempDir dir;
  qm::config::Paths paths;
  paths.data = dir / "data";
  const std::string models = paths.models_dir();
  // "a-extra" sorts before "data", so on a size tie its file wins.
  const std::string extra = dir / "a-extra";  // before the models directory by path
  fs::create_directories(models);
  fs::create_directories(extra);
  auto put = [](const std::string& path, std::size_t size) { write_file(path, std::string(size, 'm')); };
  put(models + "/ggml-base.en.bin", 300);
  put(models + "/ggml-tiny.bin", 200);
  put(models + "/ggml-silero-v5.bin", 10);
  put(models + "/ggml-tiny-vad.bin", 10);
  put(models + "/notes.bin", 10);
  put(extra + "/ggml-b.bin", 200);

  struct Case {
    const char* what;
    std::string model_file;
    std::string dictation;
    std::vector<std::string> extra_dirs;
    std::optional<std::string> found;
  };
  // ggml-tiny wins at 200 bytes: the 10-byte silero and vad files are skipped, and notes.bin lacks
  // the ggml- prefix. In the tie case, extra's ggml-b.bin also has 200 bytes and an earlier path.
  const Case cases[] = {
      {"the named model wins over a smaller one", "", "base.en", {}, models + "/ggml-base.en.bin"},
      {"the smallest, never a voice-activity model", "", "", {}, models + "/ggml-tiny.bin"},
      {"a named model that is missing: the smallest", "", "large", {}, models + "/ggml-tiny.bin"},
      {"equal sizes go by path", "", "", {extra}, extra + "/ggml-b.bin"},
      {"the model file decides alone", models + "/ggml-base.en.bin", "tiny", {}, models + "/ggml-base.en.bin"},
      {"a missing model file means no model", dir / "gone.bin", "", {extra}, std::nullopt},
      {"an unreadable directory is skipped", "", "", {dir / "nowhere"}, models + "/ggml-tiny.bin"},
  };
  for (const auto& c : cases) {
    qm::config::Settings s;
    s.hub.voice.model_file = c.model_file;
    s.dictation.model = c.dictation;
    s.models.extra_dirs = c.extra_dirs;
    EXPECT_EQ(find_speech_model(s, paths), c.found) << c.what;
  }
  fs::remove(models + "/ggml-base.en.bin");
  fs::remove(models + "/ggml-tiny.bin");
  // Only voice-activity models and notes.bin remain, so nothing qualifies.
  EXPECT_EQ(find_speech_model(qm::config::Settings{}, paths), std::nullopt);
}

// The helper program with the user's settings: start-up's reasons, and a helper found beside it.
TEST(VoiceSetup, TheVoiceNoteProgram) {
  qm::testing::TempDir dir;
  const std::string program = dir / "qm_hub_voice_note";
  fs::copy_file(QM_VOICE_NOTE, program);
  fs::permissions(program, fs::perms::owner_all);
  write_stand_in(dir / "qm-stt", dir / "calls", "echo '{\"runs\": [{\"text\": \"from beside\"}]}'\n");
  const std::string home = dir / "home";
  fs::create_directories(home + "/.local/share/quellmark/models");
  write_file(home + "/.local/share/quellmark/models/ggml-tiny.bin", "m");
  // An empty file: the helper is found, but ffmpeg cannot read it.
  write_file(dir / "note.wav", "");
  auto run = [&](std::vector<std::string> env) {
    qm::base::RunSpec job;
    job.spawn.argv = {program, dir / "note.wav"};
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    job.spawn.env = env;
    job.deadline = qm::base::Deadline::after(std::chrono::seconds(60));
    auto ran = qm::base::run(job);
    // Either the program's standard output or the reason the run itself failed.
    return ran ? ran->out : ran.error();
  };
  // No settings file exists yet, so voice is on; a missing QM_STT_BIN target means no helper at
  // all.
  EXPECT_EQ(run({"QM_STT_BIN=" + (dir / "missing"), "PATH=/usr/bin:/bin"}), "qm-stt (the speech helper) was not found\n");
  // Found beside the program; the empty note is no audio to ffmpeg.
  EXPECT_EQ(run({"PATH=" + fs::path(tool("ffmpeg")).parent_path().string()}), "ffmpeg could not read that audio\n");
  EXPECT_EQ(run({"PATH=/nonexistent"}), std::string(kNeither) + "\n");
  fs::create_directories(home + "/.config/quellmark");
  // With voice switched off, start_voice refuses before it looks for any helper or model.
  write_file(home + "/.config/quellmark/settings.toml", "version = 1\n[hub.voice]\nenabled = false\n");
  EXPECT_EQ(run({"PATH=/usr/bin:/bin"}), "voice notes are switched off (hub.voice.enabled)\n");
}

}  // namespace
}  // namespace qm::hub
