// File uploads and downloads by ticket over a real listener, with curl and with raw sockets.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/ops/ops_devices.hpp"
#include "qm-hub/ops/ops_files.hpp"
#include "routes_server.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
using testing::Answer;
using testing::parse_answer;
using testing::RoutesServer;

const Caller kPhone{Caller::Device{"dev_1", "phone", {"read", "chat"}}};
const Caller kLaptop{Caller::Device{"dev_2", "laptop", {"read", "chat"}}};

// Bytes that a text-minded path would mangle: NULs, line ends, high bytes.
std::string sample_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

struct FilesServer : RoutesServer {
  explicit FilesServer(qm::config::HubSettings settings = {}, UploadTimes times = {}, TransferLimits limits = {})
      : RoutesServer(std::move(settings), std::nullopt, times, limits) {
    StoredConversation c;
    c.info.id = "c_1";
    c.info.title = "t";
    c.info.origin = "web";
    EXPECT_TRUE(hub->store().insert_conversation(c));
  }

  std::string files_dir() const { return f.paths.hub_data_dir() + "/files"; }

  std::string url(const qm::proto::FileTicketArgs& args, const Caller& caller = kPhone) {
    auto r = op_file_ticket(*hub, caller, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->find("url")->as_string() : "/v1/files/none";
  }
  std::string put_url(const Caller& caller = kPhone) {
    return url(qm::proto::FileTicketArgs{"put", "c_1", std::nullopt}, caller);
  }
  std::string get_url(const std::string& id, const Caller& caller = kPhone) {
    return url(qm::proto::FileTicketArgs{"get", std::nullopt, id}, caller);
  }

  // A POST whose head lines after Host are given whole, then the body.
  Answer post(const std::string& url, const std::string& head_lines, const std::string& body = "") {
    return parse_answer(
        testing::request(listener.port(), "POST " + url + " HTTP/1.1\r\nHost: localhost\r\n" + head_lines + "\r\n" + body));
  }
  Answer upload(const std::string& body, const std::string& extra = "") {
    return post(put_url(), extra + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  }

  // A stored file of our own making, for the download cases.
  std::string stored(const std::string& id, const std::string& name, const std::string& mime, const std::string& bytes) {
    const std::string path = f.dir / id;
    EXPECT_TRUE(qm::base::replace_file(path, bytes, 0600));
    EXPECT_TRUE(hub->store().insert_file({id, name, mime, bytes.size()}, "c_1", path, 1));
    return path;
  }

  // curl against the listener: -i puts the answer's head before its body.
  Answer curl(std::vector<std::string> args) {
    auto curl = qm::base::locate_program("curl");
    if (!curl) {
      ADD_FAILURE() << "curl is missing: scripts/setup installs it";
      return {};
    }
    qm::base::RunSpec run;
    run.spawn.argv = {*curl, "-sS", "-i", "-H", "Expect:"};
    run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
    run.deadline = qm::base::Deadline::after(30s);
    auto done = qm::base::run(run);
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error());
    return done ? parse_answer(done->out) : Answer{};
  }
  std::string at(const std::string& url) const { return "http://127.0.0.1:" + std::to_string(listener.port()) + url; }
};

TEST(FileRoute, CurlUploadIsStoredPrivatelyAuditedAndServedBack) {
  FilesServer s;
  const std::string original = sample_bytes(300000);
  const std::string source = s.f.dir / "picture.png";
  ASSERT_TRUE(qm::base::replace_file(source, original, 0644));

  Answer up = s.curl({"--data-binary", "@" + source, "-H", "X-Name: holiday/picture.png", "-H", "X-Mime: image/png",
                      s.at(s.put_url())});
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(up.header("Cache-Control"), "no-store");
  Value info = up.json();
  const std::string id = info.find("id") ? info.find("id")->as_string() : "";
  EXPECT_EQ(id.size(), 10u);
  EXPECT_TRUE(id.starts_with("f_")) << id;
  EXPECT_EQ(up.body, R"({"id":")" + id + R"(","name":"picture.png","mime":"image/png","size":300000})");

  // Named by its id, 0600 in a 0700 directory, byte for byte.
  const std::string path = s.files_dir() + "/" + id;
  EXPECT_EQ(mode_of(s.files_dir()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto on_disk = qm::base::read_regular_file(path, 1 << 20);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->bytes == original);
  auto row = s.hub->store().get_file(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (StoredFile{id, "picture.png", "image/png", 300000, path, "c_1"}));

  auto audited = s.f.audited();
  ASSERT_FALSE(audited.empty());
  const AuditEntry& put = audited.back();
  EXPECT_EQ(put.kind, "file.put");
  EXPECT_EQ(put.actor, "device:dev_1");
  EXPECT_EQ(put.channel, "web");
  EXPECT_EQ(put.conversation, "c_1");
  EXPECT_EQ(put.data, Value(Object{{"file", id}, {"name", "picture.png"}, {"size", uint64_t{300000}}}));

  Answer down = s.curl({s.at(s.get_url(id))});
  ASSERT_EQ(down.status, 200u);
  EXPECT_EQ(down.header("Content-Type"), "image/png");
  EXPECT_EQ(down.header("Content-Disposition"), "inline; filename=\"picture.png\"");
  EXPECT_TRUE(down.body == original);
}

TEST(FileRoute, EachTicketServesOneRequestWhateverItsOutcome) {
  qm::config::HubSettings settings;
  settings.limits.max_attachment_mib = 1;
  FilesServer s(settings);
  s.stored("f_1", "a.txt", "text/plain", "hello");
  const std::string get = s.get_url("f_1");

  // A get ticket used to upload is refused and stays good for its download, once.
  Answer wrong_way = s.post(get, "Content-Length: 2\r\n", "hi");
  EXPECT_EQ(wrong_way.status, 403u);
  EXPECT_EQ(wrong_way.body, "no such ticket");
  EXPECT_EQ(s.get(get).body, "hello");
  EXPECT_EQ(s.get(get).status, 403u);
  EXPECT_EQ(s.get("/v1/files/unknown").status, 403u);

  // Spent before the size check, by the length check, and by a missing file.
  const std::string put = s.put_url();
  EXPECT_EQ(s.post(put, "Content-Length: 1048577\r\n").status, 413u);
  EXPECT_EQ(s.post(put, "Content-Length: 1\r\n", "x").status, 403u);
  const std::string unframed = s.put_url();
  EXPECT_EQ(s.post(unframed, "").status, 411u);
  EXPECT_EQ(s.post(unframed, "Content-Length: 1\r\n", "x").status, 403u);
  ASSERT_EQ(::unlink((s.f.dir / "f_1").c_str()), 0);
  const std::string gone = s.get_url("f_1");
  EXPECT_EQ(s.get(gone).status, 404u);
  EXPECT_EQ(s.get(gone).status, 403u);
  EXPECT_EQ(s.hub->file_tickets().size(), 0u);

  // A minute after its grant a ticket is no longer taken, though the clock has not removed it.
  const std::string early = s.put_url();
  const std::string late = s.put_url();
  *s.f.mono_ns += std::chrono::nanoseconds(60s - 1ms).count();
  EXPECT_EQ(s.post(early, "Content-Length: 1\r\n", "x").status, 200u);
  *s.f.mono_ns += std::chrono::nanoseconds(1ms).count();
  Answer expired = s.post(late, "Content-Length: 1\r\n", "x");
  EXPECT_EQ(expired.status, 403u);
  EXPECT_EQ(expired.body, "no such ticket");
}

TEST(FileRoute, TheLimitItselfIsAcceptedOneByteMoreIsNot) {
  qm::config::HubSettings settings;
  settings.limits.max_attachment_mib = 1;
  FilesServer s(settings);
  const std::string source = s.f.dir / "limit.bin";
  ASSERT_TRUE(qm::base::replace_file(source, sample_bytes(1048576), 0600));
  Answer at_limit = s.curl({"--data-binary", "@" + source, s.at(s.put_url())});
  EXPECT_EQ(at_limit.status, 200u) << at_limit.body;
  EXPECT_EQ(*at_limit.json().find("size"), Value(uint64_t{1048576}));

  // Refused from the head alone: no body is sent or read.
  Answer over = s.post(s.put_url(), "Content-Length: 1048577\r\n");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.header("Content-Type"), "text/plain");
  EXPECT_EQ(over.body, "too large");
  EXPECT_EQ(names_in(s.files_dir()).size(), 1u);
}

TEST(FileRoute, UploadNamesKeepTheLastSegmentCleaned) {
  FilesServer s;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"C:\\Users\\me\\Desktop\\report (final).pdf", "report (final).pdf"},
      {"/home/me/notes.txt", "notes.txt"},
      {"dir\\sub/mixed.tar.gz", "mixed.tar.gz"},
      {"////", "file"},
      {"😀🎉!?*;", "file"},
      {"  .  ", "."},
      {std::string(200, 'a'), std::string(80, 'a')},
      {"Über 名前.txt", "Über 名前.txt"},
      {"a\"b;c<d>e\t|%.txt", "abcde.txt"},
      {"folder/   ", "file"},
      {std::nullopt, "file"},
  };
  for (const auto& [header, want] : cases) {
    Answer a = s.upload("x", header ? "X-Name: " + *header + "\r\n" : "");
    ASSERT_EQ(a.status, 200u) << header.value_or("(none)");
    EXPECT_EQ(*a.json().find("name"), Value(want)) << header.value_or("(none)");
  }
}

TEST(FileRoute, UploadMimesAreBareLowerCaseTypes) {
  FilesServer s;
  const std::string octets = "application/octet-stream";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"IMAGE/PNG", "image/png"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"text/plain; charset=utf-8", octets},
      {"text/plain;charset=utf-8", octets},
      {"image", octets},
      {"image/png/x", octets},
      {"/png", octets},
      {"image/", octets},
      {"image/p_ng", octets},
      {"a/" + std::string(78, 'b'), "a/" + std::string(78, 'b')},
      {"a/" + std::string(79, 'b'), octets},
      {std::nullopt, octets},
  };
  for (const auto& [header, want] : cases) {
    Answer a = s.upload("x", header ? "X-Mime: " + *header + "\r\n" : "");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(*a.json().find("mime"), Value(want)) << header.value_or("(none)");
  }
}

TEST(FileRoute, AnUploadWithoutALengthIsRefusedNotStoredEmpty) {
  FilesServer s;
  const std::string length_required = "HTTP/1.1 411 Length Required";
  const std::string cases[] = {
      "",
      "Content-Length: ten\r\n",
      "Content-Length: -1\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "transfer-encoding: identity\r\nContent-Length: 5\r\n",
  };
  for (const auto& head : cases) {
    const std::string raw = testing::request(
        s.listener.port(), "POST " + s.put_url() + " HTTP/1.1\r\nHost: localhost\r\n" + head + "\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(testing::status_line(raw), length_required) << head;
    EXPECT_EQ(parse_answer(raw).body, "length required") << head;
  }
  // curl's own chunked upload.
  const std::string source = s.f.dir / "chunked.bin";
  ASSERT_TRUE(qm::base::replace_file(source, "some bytes", 0600));
  Answer chunked = s.curl({"--data-binary", "@" + source, "-H", "Transfer-Encoding: chunked", s.at(s.put_url())});
  EXPECT_EQ(chunked.status, 411u);
  EXPECT_EQ(names_in(s.files_dir()).size(), 0u);

  // A length of zero said outright is an empty file.
  for (const std::string zero : {"0", "+0", "00"}) {
    Answer empty = s.post(s.put_url(), "Content-Length: " + zero + "\r\n");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    const std::string id = empty.json().find("id")->as_string();
    EXPECT_EQ(*empty.json().find("size"), Value(uint64_t{0}));
    auto on_disk = qm::base::read_regular_file(s.files_dir() + "/" + id, 10);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->bytes, "");
  }
}

TEST(FileRoute, AStalledBodyIsDroppedASlowSteadyOneIsStored) {
  qm::config::HubSettings settings;
  settings.limits.max_attachment_mib = 1;
  // The whole of 1 MiB may take 2 s + 2 s; no piece may be more than 1 s late.
  FilesServer s(settings, UploadTimes{1s, 2s, 512 * 1024});
  // The same wait for a piece, and a whole that a loaded machine cannot run into.
  FilesServer lenient(settings, UploadTimes{1s, 60s, 512 * 1024});

  // Closed without an answer before `limit` (a time the other limit is far from).
  auto no_answer_within = [&](FilesServer& on, auto&& feed, std::chrono::milliseconds limit) {
    auto fd = testing::connect_to(on.listener.port());
    testing::send_raw(fd.get(), "POST " + on.put_url() + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(fd.get(), stop); });
    auto got = testing::read_until_close(fd.get(), limit);
    const auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    feeder.join();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_LT(took, limit);
    return took;
  };
  // Half a kilobyte, then nothing: the wait for the next piece ends it, not the whole's minute.
  auto stalled = no_answer_within(
      lenient, [](int fd, std::atomic<bool>&) { testing::send_raw(fd, std::string(512, 's')); },
      1s + qm::testing::kLateness);
  EXPECT_GE(stalled, 900ms);
  // Never idle, but far too slow for the whole (it would need 100 s).
  auto dripped = no_answer_within(
      s,
      [](int fd, std::atomic<bool>& stop) {
        while (!stop) {
          testing::send_raw(fd, std::string(1024, 'd'));
          std::this_thread::sleep_for(100ms);
        }
      },
      4s + qm::testing::kLateness);
  EXPECT_GE(dripped, 3900ms);
  EXPECT_EQ(names_in(s.files_dir()).size(), 0u);
  EXPECT_EQ(names_in(lenient.files_dir()).size(), 0u);

  // The full limit in 32 pieces 50 ms apart: longer than any one wait, and stored.
  const std::string body = sample_bytes(1048576);
  auto fd = testing::connect_to(lenient.listener.port());
  testing::send_raw(fd.get(), "POST " + lenient.put_url() + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 32768) {
    std::this_thread::sleep_for(50ms);
    testing::send_raw(fd.get(), std::string_view(body).substr(at, 32768));
  }
  Answer steady = parse_answer(testing::read_until_close(fd.get()).bytes);
  ASSERT_EQ(steady.status, 200u) << steady.body;
  auto on_disk = qm::base::read_regular_file(lenient.files_dir() + "/" + steady.json().find("id")->as_string(), 1 << 21);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->bytes == body);
}

TEST(FileRoute, DownloadsShowOnlyPlainImagesInline) {
  qm::config::HubSettings settings;
  settings.limits.max_attachment_mib = 1;
  FilesServer s(settings);
  struct Case {
    std::string mime, type, disposition;
  } cases[] = {
      {"image/png", "image/png", "inline"},
      {"image/gif", "image/gif", "inline"},
      {"image/jpeg", "image/jpeg", "inline"},
      {"image/webp", "image/webp", "inline"},
      {"text/html", "application/octet-stream", "attachment"},
      {"image/svg+xml", "application/octet-stream", "attachment"},
      {"application/pdf", "application/octet-stream", "attachment"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f_" + std::to_string(++n);
    s.stored(id, "we\"ird; name=x.bin", c.mime, "<b>" + c.mime + "</b>");
    Answer a = s.get(s.get_url(id));
    ASSERT_EQ(a.status, 200u) << c.mime;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.mime;
    EXPECT_EQ(a.header("Content-Disposition"), c.disposition + "; filename=\"weird namex.bin\"") << c.mime;
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // The page's own policy, then the sandbox that keeps the file from running anything.
    int policies = 0;
    for (const auto& [name, value] : a.headers)
      if (name == "Content-Security-Policy") ++policies;
    EXPECT_EQ(policies, 2);
    EXPECT_EQ(a.headers.back(), (std::pair<std::string, std::string>{"Content-Security-Policy", "sandbox"}));
    EXPECT_EQ(a.body, "<b>" + c.mime + "</b>");
  }

  // Bytes removed from disk, a row that is gone, a file grown past the limit: all "gone".
  const std::string removed = s.stored("f_rm", "a.png", "image/png", "png");
  ASSERT_EQ(::unlink(removed.c_str()), 0);
  s.stored("f_big", "big.bin", "application/octet-stream", std::string(1048577, 'b'));
  s.hub->file_tickets().grant("no-row", FileTicket{"desk", "f_none", std::nullopt, s.hub->monotonic_now() + 60s});
  for (const std::string& url : {s.get_url("f_rm"), s.get_url("f_big"), std::string("/v1/files/no-row")}) {
    Answer a = s.get(url);
    EXPECT_EQ(a.status, 404u) << url;
    EXPECT_EQ(a.body, "gone") << url;
  }
}

TEST(FileRoute, AFilesDirectoryOthersCouldUseIsNotWrittenInto) {
  for (bool as_link : {false, true}) {
    FilesServer s;
    ASSERT_TRUE(qm::base::create_dirs(s.f.paths.hub_data_dir(), 0700));
    const std::string elsewhere = s.f.dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    if (as_link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), s.files_dir().c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(s.files_dir().c_str(), 0700), 0);
      ASSERT_EQ(::chmod(s.files_dir().c_str(), 0777), 0);
    }
    const std::string raw = testing::request(
        s.listener.port(), "POST " + s.put_url() + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(testing::status_line(raw), "HTTP/1.1 500 Error") << as_link;
    EXPECT_EQ(testing::body_of(raw), "cannot store") << as_link;
    EXPECT_EQ(names_in(elsewhere).size(), 0u);
  }
}

TEST(FileRoute, AFilesDirectoryOfOursLeftOpenIsMadePrivate) {
  FilesServer s;
  ASSERT_TRUE(qm::base::create_dirs(s.files_dir(), 0700));
  ASSERT_EQ(::chmod(s.files_dir().c_str(), 0755), 0);
  Answer up = s.upload("kept");
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(mode_of(s.files_dir()), 0700u);
  EXPECT_EQ(names_in(s.files_dir()).size(), 1u);
}

// A ticket is the device's authority only while the device is: revoking it, or a cut, drops
// what it was granted. And a ticket answers on its own path alone, not on forms a reader could
// take for it.
TEST(FileRoute, TicketsGoWithTheirDeviceAndAnswerOnlyTheirExactPath) {
  FilesServer s;
  s.stored("f_1", "a.txt", "text/plain", "hello");
  for (const char* id : {"dev_1", "dev_2"})
    ASSERT_TRUE(s.hub->store().insert_device(StoredDevice{id, id, std::string(65, '\x04'), std::nullopt, {"read", "chat"},
                                                          "phone", 1, 1, std::nullopt}));
  const std::string revoked = s.get_url("f_1", kPhone), kept = s.get_url("f_1", kLaptop);
  ASSERT_TRUE(op_device_revoke(*s.hub, Caller{Caller::Desk{}}, "dev_1"));
  EXPECT_EQ(s.get(revoked).status, 403u);
  EXPECT_EQ(s.get(kept).body, "hello");

  const std::string exact = s.get_url("f_1", kLaptop);
  const std::string ticket = exact.substr(std::string("/v1/files/").size());
  const std::string near_misses[] = {
      exact + "?",         exact + "?x=1",      exact + "#",           exact + "/",
      exact + "%00",       exact + "%20",       "/v1/files/%2F" + ticket, "/v1//files/" + ticket,
      "/v1/files/" + ticket.substr(0, 31),
  };
  for (const auto& target : near_misses) EXPECT_NE(s.get(target).body, "hello") << target;
  EXPECT_EQ(s.get(exact).body, "hello");

  const std::string before_cut = s.get_url("f_1", kLaptop);
  s.f.conversations->cut_remote_access();
  EXPECT_EQ(s.hub->file_tickets().size(), 0u);
  EXPECT_EQ(s.get(before_cut).status, 403u);
}

// Downloads to readers that never read: each goes out through a small buffer from the open file,
// so the hub does not grow with their number or the file's size (read whole, thirty downloads
// of 20 MiB took 600 MiB).
TEST(FileRoute, DownloadsHeldOpenDoNotGrowTheHub) {
  FilesServer s({}, {}, TransferLimits{64, 64});
  {
    std::string bytes = sample_bytes(20u << 20);
    s.stored("f_big", "big.bin", "application/octet-stream", bytes);
  }
  std::vector<std::string> urls;
  for (int i = 0; i < 30; ++i) urls.push_back(s.get_url("f_big"));
  const std::uint64_t before = qm::testing::own_memory_kib("VmRSS");
  std::vector<qm::base::UniqueFd> readers;
  // One after another, each begun (its answer's head has arrived, and nothing more is read) before
  // the next: until its ticket is shown a connection is one the listener may close to make room.
  for (const auto& url : urls) {
    readers.push_back(testing::connect_to(s.listener.port()));
    auto& fd = readers.back();
    testing::send_raw(fd.get(), "GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char head[12];
    ASSERT_EQ(::recv(fd.get(), head, sizeof head, MSG_PEEK), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string_view(head, sizeof head), "HTTP/1.1 200");
  }
  EXPECT_EQ(s.hub->file_tickets().size(), 0u);
  const std::uint64_t after = qm::testing::own_memory_kib("VmRSS");
  const std::uint64_t grew = after > before ? after - before : 0;
  EXPECT_LT(grew, 96u << 10) << "grew by " << grew << " KiB";

  // The bytes sent stay the same for a reader that reads.
  readers.clear();
  Answer whole = s.get(s.get_url("f_big"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(20u << 20));
  EXPECT_TRUE(whole.body == sample_bytes(20u << 20));
}

// An upload that would leave the data directory's disk short of its floor is refused before a
// byte is stored.
TEST(FileRoute, AnUploadThatWouldFillTheDiskIsRefused) {
  FilesServer s({}, {}, TransferLimits{32, 8, UINT64_MAX / 2, 5});
  Answer refused = s.upload("x");
  EXPECT_EQ(refused.status, 507u);
  EXPECT_EQ(refused.body, "cannot store");
  EXPECT_EQ(names_in(s.files_dir()).size(), 0u);
  const auto logged = s.f.logged();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("refusing an upload of 1 bytes") != std::string::npos; }));

  struct Case {
    std::uint64_t size, available, length;
    bool keeps;
  };
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  const Case cases[] = {
      {100 * GiB, 50 * GiB, 1 << 20, true},
      {100 * GiB, 6 * GiB, GiB + 1, false},   // under 5 GiB left: under 5 %
      {100 * GiB, 6 * GiB, GiB, true},        // exactly 5 % left
      {10 * GiB, GiB + 100, 200, false},      // under 1 GiB left
      {10 * GiB, GiB + 100, 100, true},       // exactly 1 GiB left
      {10 * GiB, 10, 20, false},              // more than is free
  };
  const TransferLimits limits;
  for (const auto& c : cases)
    EXPECT_EQ(upload_keeps_room(limits, c.size, c.available, c.length), c.keeps) << c.available << " " << c.length;
}

// One device trickling uploads holds only its share of the slots: its next transfer is refused
// (the ticket stays good), while another device's transfer and the other routes are answered.
// All transfers together leave the rest of the listener's slots for signing in.
TEST(FileRoute, OneDeviceHoldsOnlyItsShareOfTheSlots) {
  FilesServer s({}, UploadTimes{30s, 30s, 1}, TransferLimits{12, 8});
  s.stored("f_1", "a.txt", "text/plain", "hello");
  auto hold_upload = [&](const Caller& caller) {
    auto fd = testing::connect_to(s.listener.port());
    testing::send_raw(fd.get(), "POST " + s.put_url(caller) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\nab");
    return fd;
  };
  std::vector<qm::base::UniqueFd> held;
  for (int i = 0; i < 8; ++i) held.push_back(hold_upload(kPhone));
  // The eight reach the route and hold their slots: their tickets are spent.
  for (int i = 0; i < 3000 && s.hub->file_tickets().size() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.hub->file_tickets().size(), 0u);

  const std::string ninth = s.put_url(kPhone);
  Answer busy = s.post(ninth, "Content-Length: 1\r\n", "x");
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, "too many transfers at once");
  EXPECT_EQ(busy.header("Retry-After"), "5");
  EXPECT_EQ(s.hub->file_tickets().size(), 1u);

  EXPECT_EQ(s.get(s.get_url("f_1", kLaptop)).body, "hello");
  EXPECT_EQ(s.get("/v1/info").status, 200u);

  // Four more of another device reach the total; then nobody's transfer is taken, but signing
  // in still is.
  for (int i = 0; i < 4; ++i) held.push_back(hold_upload(kLaptop));
  for (int i = 0; i < 3000 && s.hub->file_tickets().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.get(s.get_url("f_1", kLaptop)).status, 429u);
  const std::string upgrade = testing::request(s.listener.port(), testing::ws_upgrade_request("/v1/ws", "localhost"));
  EXPECT_EQ(testing::status_line(upgrade), "HTTP/1.1 101 Switching Protocols");

  // Slots come back as transfers end: the refused ticket now goes through.
  held.clear();
  Answer later;
  for (int i = 0; i < 300; ++i) {
    later = s.post(ninth, "Content-Length: 1\r\n", "x");
    if (later.status != 429u) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(later.status, 200u) << later.body;
}

}  // namespace
}  // namespace qm::hub
