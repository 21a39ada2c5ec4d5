// The admin, doctor and mcp commands of the qm-hub program against a real `qm-hub serve`, each a
// process of its own, as the owner runs them from a terminal.

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "hub_process.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_pretty.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;
using qm::proto::Value;

// Splits on newlines. A trailing newline adds no empty last entry, so "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What a JSON answer printed for a person holds; and that it was printed exactly that way.
Value printed_json(const Finished& r) {
  // Parses stdout and requires it to equal the pretty form plus one newline, so both content and
  // layout are checked; unparsable output fails and yields a null Value.
  auto v = qm::proto::json_value_from_str(r.out);
  EXPECT_TRUE(v) << r.out;
  if (!v) return {};
  EXPECT_EQ(r.out, qm::proto::to_pretty_json(*v) + "\n");
  return *v;
}

std::vector<std::string> keys_of(const Value& v) {
  // Keys come in the object's iteration order, which the status check relies on.
  std::vector<std::string> keys;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  return keys;
}

// Paints block-character lines as a terminal with light text on a dark background shows them
// and has zbarimg read the code.
std::string scan_drawing(const std::vector<std::string>& drawing, const std::string& dir) {
  // Each block character is three bytes in UTF-8 and a space is one byte, which is how the loop
  // below cuts a line into cells.
  const std::string full = "\u2588", upper = "\u2580", lower = "\u2584";
  std::vector<std::vector<std::string>> cells;
  for (const auto& line : drawing) {
    cells.emplace_back();
    for (std::size_t i = 0; i < line.size();) {
      std::size_t len = line[i] == ' ' ? 1 : 3;
      cells.back().push_back(line.substr(i, len));
      i += len;
    }
  }
  // Each text row becomes two pixel rows, and each pixel is drawn as a 4 by 4 square, so 3 lines
  // of 10 cells give a 40 by 24 image.
  const int scale = 4;
  const int cols = static_cast<int>(cells.at(0).size()), rows = static_cast<int>(cells.size()) * 2;
  std::string pixels(static_cast<std::size_t>(cols * scale * rows * scale), '\0');
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // A full block lights both pixel rows, an upper half only the even one and a lower half only
      // the odd one; at() throws if a line has fewer cells than the first.
      const auto& cell = cells[static_cast<std::size_t>(r / 2)].at(static_cast<std::size_t>(c));
      bool light = cell == full || (r % 2 == 0 ? cell == upper : cell == lower);
      for (int y = 0; y < scale; ++y)
        for (int x = 0; x < scale; ++x)
          pixels[static_cast<std::size_t>((r * scale + y) * cols * scale + c * scale + x)] = light ? '\xff' : '\0';
    }
  // Written as a binary PGM: magic, width, height, maximum value 255, then one byte per pixel, row
  // by row.
  const std::string image = dir + "/qr.pgm";
  qm::testing::write_file(image, "P5\n" + std::to_string(cols * scale) + " " + std::to_string(rows * scale) +
                                     "\n255\n" + pixels);
  // A missing scanner fails the test rather than skipping it.
  if (::access("/usr/bin/zbarimg", X_OK) != 0) {
    ADD_FAILURE() << "zbarimg is missing: install Debian's zbar-tools (scripts/setup does)";
    return {};
  }
  qm::base::RunSpec job;
  // --raw makes zbarimg print only the decoded data, whose one trailing newline is then dropped.
  job.spawn.argv = {"/usr/bin/zbarimg", "--quiet", "--raw", "-Sbinary", image};
  job.deadline = qm::base::Deadline::after(60s);
  auto run = qm::base::run(job);
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  std::string out = run->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AdminCommandsProcess, AgainstARunningHub) {
  HubHome h;
  auto down = run_hub(h, {"admin", "status"});
  // With no hub running, the command exits 3, names the socket it tried on stderr and prints
  // nothing.
  EXPECT_EQ(down.status, 3);
  EXPECT_TRUE(down.err.starts_with("qm-hub: the hub is not running (" + h.paths().hub_socket() + ": ")) << down.err;
  EXPECT_EQ(down.out, "");

  HubProcess hub(h);
  auto address = hub.wait_listening();
  ASSERT_TRUE(address) << hub.err();

  auto status = run_hub(h, {"admin", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  Value s = printed_json(status);
  auto keys = keys_of(s);
  ASSERT_GE(keys.size(), 2u);
  // The last two keys of the status must be channels then pid, whatever comes before them.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"channels", "pid"}));
  EXPECT_EQ(s.find("pid")->as_u64(), static_cast<uint64_t>(hub.pid()));
  EXPECT_EQ(s.find("channels")->find("listen")->as_string(), *address);
  EXPECT_EQ(s.find("channels")->find("workers")->as_string(), "isolated: own user, mount and PID namespaces");

  // Pairing a device: the drawing scans back to the link, which carries the offer.
  auto pair = run_hub(h, {"admin", "pair", "device"});
  ASSERT_EQ(pair.status, 0) << pair.err;
  auto lines = lines_of(pair.out);
  // Output layout: a heading, a blank line, the drawing, a blank line, the code line and the link
  // line. The drawing is therefore every line from index 2 up to the third from the end.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Pair a device. Scan this with the phone or open the link on the machine.");
  EXPECT_EQ(lines[1], "");
  const std::string& link_line = lines.back();
  const std::string& code_line = lines[lines.size() - 2];
  ASSERT_TRUE(link_line.starts_with("link  http://" + *address + "/#pair=")) << link_line;
  // substr(6) drops the label "link" and its two spaces.
  const std::string link = link_line.substr(6);
  EXPECT_EQ(lines[lines.size() - 3], "");
  std::vector<std::string> drawing(lines.begin() + 2, lines.end() - 3);
  EXPECT_EQ(scan_drawing(drawing, h.dir.path()), link);
  // The part after "#pair=" is base64url JSON holding the code and its expiry, which the code line
  // must repeat.
  auto offer = qm::proto::json_value_from_str(base64url_decode(link.substr(link.find("#pair=") + 6)).value_or(""));
  ASSERT_TRUE(offer);
  const std::string code = offer->find("code")->as_string();
  EXPECT_EQ(code_line, "code  " + code + "   (valid until " + std::to_string(offer->find("exp")->as_u64()) + ")");

  auto devices = run_hub(h, {"admin", "devices"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  Value d = printed_json(devices);
  // devices reports the count of open codes and a null lockout.
  EXPECT_EQ(qm::proto::to_json(*d.find("openCodes")), "2");
  EXPECT_EQ(qm::proto::to_json(*d.find("lockoutSecs")), "null");

  auto chat = run_hub(h, {"admin", "pair", "chat", "slack"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_TRUE(chat.out.starts_with("Send this to the bot in a direct message (valid 10 minutes):\n\n  /pair "))
      << chat.out;
  auto unnamed = run_hub(h, {"admin", "pair", "chat"});
  // A chat pairing without a channel name exits 1 with the choices on stderr.
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.err, "qm-hub: name the channel: telegram or slack\n");

  auto audit = run_hub(h, {"admin", "audit", "--limit", "2"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  Value a = printed_json(audit);
  ASSERT_EQ(a.as_array().size(), 2u);
  EXPECT_EQ(a.as_array()[1].find("kind")->as_string(), "pair.offer");

  auto revoke = run_hub(h, {"admin", "revoke", "dev_nobody"});
  // Revoking an unknown id exits 1 and names that id.
  EXPECT_EQ(revoke.status, 1);
  EXPECT_EQ(revoke.err, "qm-hub: no live device or chat account dev_nobody\n");

  // cut and uncut print the new state as pretty JSON; while remote access is cut, pairing is
  // refused.
  EXPECT_EQ(run_hub(h, {"admin", "cut"}).out, "{\n  \"cut\": true\n}\n");
  EXPECT_EQ(run_hub(h, {"admin", "pair", "device"}).err,
            "qm-hub: remote access is cut; lift it first (quellmark --hub uncut)\n");
  EXPECT_EQ(run_hub(h, {"admin", "uncut"}).out, "{\n  \"cut\": false\n}\n");

  auto doctor = run_hub(h, {"doctor"});
  auto doctor_lines = lines_of(doctor.out);
  // doctor prints five check lines; the first reports the live hub and the last the worker
  // isolation.
  ASSERT_EQ(doctor_lines.size(), 5u) << doctor.out;
  EXPECT_EQ(doctor_lines[0], "ok   hub: running, pid " + std::to_string(hub.pid()) + ", 0 devices, cut false");
  EXPECT_EQ(doctor_lines[4], "ok   workers: isolated: own user, mount and PID namespaces");

  auto stop = run_hub(h, {"admin", "shutdown"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // shutdown prints a JSON null and the hub exits 0, after which status is back to exit 3.
  EXPECT_EQ(stop.out, "null\n");
  EXPECT_EQ(hub.wait_exit(10s), std::optional<int>(0)) << hub.err();
  EXPECT_EQ(run_hub(h, {"admin", "status"}).status, 3);

  // The log the hub kept verifies once it is stopped.
  auto verified = run_hub(h, {"admin", "verify-audit"});
  // verify-audit runs against the stopped hub's log and reports its entry count as unbroken.
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("the audit log verifies: ")) << verified.out;
  EXPECT_TRUE(verified.out.ends_with(" entries, unbroken\n")) << verified.out;

  // With the hub gone, doctor still passes its hub line.
  EXPECT_EQ(lines_of(run_hub(h, {"doctor"}).out).at(0), "ok   hub: not running (it starts when a connector is turned on)");
}

}  // namespace
}  // namespace qm::hub::testing
