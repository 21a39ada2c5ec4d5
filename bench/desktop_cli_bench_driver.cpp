// What the desktop command-line benchmark (desktop_cli_bench.sh) runs beside the outside programs:
//   ocr FILE.png   reads the picture and recognises it as the ocr tool does (PNG encoding, the
//                  tesseract run and the parsing of its table); prints the number of words.
//   app SOCKET     a terminal application that answers every control command at once with an
//                  ask-mode snapshot; prints "ready" and serves until standard input ends.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "fake_app.hpp"
#include "test_support.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/image.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qm_desktop_cli_bench_driver ocr FILE.png | app SOCKET\n");
  return 2;
}

int recognise(const std::string& file) {
  auto picture = qm::desktop::decode_png(qm::testing::read_file(file));
  if (!picture) return std::fprintf(stderr, "%s: %s\n", file.c_str(), picture.error().c_str()), 1;
  auto words = qm::desktop::TesseractOcr().recognize(*picture);
  if (!words) return std::fprintf(stderr, "ocr: %s\n", words.error().c_str()), 1;
  std::printf("%zu words\n", words->size());
  return 0;
}

int serve(const std::string& socket) {
  qm::testing::FakeApp app(socket);
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"mode":"ask","estop":false,"pending":[],)"
                                         R"("sessions":[],"allowed":0,"denied":0}})"));
  std::printf("ready\n");
  std::fflush(stdout);
  char chunk[256];
  while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string mode = argv[1];
  if (mode == "ocr") return recognise(argv[2]);
  if (mode == "app") return serve(argv[2]);
  return usage();
}
