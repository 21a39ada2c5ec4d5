// PNG in and out: colour types the decoder expands, the memory limit checked before decoding,
// broken files as errors, and Python's PIL as an independent reader and writer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qm-desktop/image.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

// Appends v as four bytes, most significant first, the byte order PNG uses for lengths, sizes and
// CRCs; 13 becomes 00 00 00 0D.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Writes one chunk as length, four-letter type, data and CRC; the length counts only the data,
// while the CRC covers type and data but not the length.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // Exactly four characters of `type` are taken, so callers must pass a four-letter chunk name.
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG written by hand: scanlines are given with their filter byte.
std::string make_png(std::uint32_t w, std::uint32_t h, int depth, int colour_type, const std::string& scanlines,
                     const std::vector<std::pair<const char*, std::string>>& before_idat = {}) {
  // The fixed eight-byte signature, so IHDR always begins at byte 8.
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour_type);
  // Compression method, filter method and interlace are all 0, so scanlines are read in plain
  // order.
  ihdr += std::string(3, '\0');
  put_chunk(out, "IHDR", ihdr);
  // Extra chunks land between IHDR and IDAT in the order given, which is where PLTE and tRNS must
  // sit.
  for (const auto& [type, data] : before_idat) put_chunk(out, type, data);
  // compressBound gives the worst-case size; compress lowers `size` to what it wrote and the
  // string is trimmed to that, so the whole stream goes into one IDAT.
  uLongf size = compressBound(static_cast<uLong>(scanlines.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(scanlines.data()), static_cast<uLong>(scanlines.size()));
  z.resize(size);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", "");
  return out;
}

// Each int is truncated to a char, so values 128 to 255 still give the byte of that value.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// RGBA8 rows top to bottom, four bytes per pixel; values wrap modulo 256, so pixel (9, 0) has
// alpha 279 - 256 = 23.
Image pattern(std::uint32_t w, std::uint32_t h) {
  // Widened before multiplying so w * h * 4 is computed in size_t.
  Image image{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = image.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
      p[3] = static_cast<std::uint8_t>(x * 31);  // varied alpha, including 0
    }
  return image;
}

TEST(Png, EncodeThenDecodeKeepsColoursAndDropsAlpha) {
  Image image = pattern(37, 11);
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  // One IHDR: 8-bit truecolour without alpha, not interlaced.
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // IHDR data starts at 16 with width and height, so offset 24 holds depth 8, colour type 2 and
  // zero compression, filter and interlace.
  EXPECT_EQ(png->substr(24, 5), bytes({8, 2, 0, 0, 0}));
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error();
  Image want = image;
  // The encoder writes RGB, so decoding must return the same colours with every alpha at 255.
  for (std::size_t i = 3; i < want.pixels.size(); i += 4) want.pixels[i] = 255;
  EXPECT_EQ(*back, want);

  // Fully transparent pixels keep their colours.
  Image clear = filled_image(3, 2, 0x00123456);
  // Only alpha bytes are zeroed, so the expectation below differs from `clear` in alpha alone and
  // the colour bytes must survive untouched.
  for (std::size_t i = 3; i < clear.pixels.size(); i += 4) clear.pixels[i] = 0;
  auto clear_back = decode_png(*encode_png(clear));
  ASSERT_TRUE(clear_back);
  EXPECT_EQ(*clear_back, filled_image(3, 2, 0x00123456));
}

TEST(Png, EncodeRefusesWhatPngCannotHold) {
  auto empty = encode_png(Image{{}, 0, 4});
  ASSERT_FALSE(empty);
  // rfind at position 0 is a starts-with check: each error must begin with "png: ".
  EXPECT_EQ(empty.error().rfind("png: ", 0), 0u) << empty.error();
  // 3 x 3 RGBA needs 36 bytes but only 8 are given.
  auto mismatched = encode_png(Image{std::vector<std::uint8_t>(8), 3, 3});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().rfind("png: ", 0), 0u);
}

TEST(Png, DecoderExpandsEveryColourTypeToRgba8) {
  struct Case {
    const char* name;
    std::string png;
    std::vector<std::uint8_t> want;
  };
  // Every scanline starts with filter byte 0, so samples reach the expansion unchanged. In the
  // 2-bit case 0b00011011 splits high bits first into indices 0, 1, 2, 3; tRNS lists three alphas,
  // so entry 3 stays 255. The 1-bit 0b101 gives 255, 0, 255, and 16-bit 0x1234 keeps 0x12.
  const Case cases[] = {
      {"paletted with transparency for the first entry",
       make_png(3, 1, 8, 3, bytes({0, 0, 1, 1}),
                {{"PLTE", bytes({10, 20, 30, 40, 50, 60})}, {"tRNS", bytes({0x80})}}),
       {10, 20, 30, 128, 40, 50, 60, 255, 40, 50, 60, 255}},
      {"2-bit palette",
       make_png(4, 1, 2, 3, bytes({0, 0b00011011}),
                {{"PLTE", bytes({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4})}, {"tRNS", bytes({0, 255, 7})}}),
       {1, 1, 1, 0, 2, 2, 2, 255, 3, 3, 3, 7, 4, 4, 4, 255}},
      {"16-bit RGB keeps the high byte",
       make_png(1, 1, 16, 2, bytes({0, 0x12, 0x34, 0xab, 0xcd, 0xff, 0x00})), {0x12, 0xab, 0xff, 255}},
      {"16-bit RGBA", make_png(1, 1, 16, 6, bytes({0, 1, 2, 3, 4, 5, 6, 0x7f, 0xff})), {1, 3, 5, 0x7f}},
      {"grey with alpha", make_png(2, 1, 8, 4, bytes({0, 100, 50, 255, 0})), {100, 100, 100, 50, 255, 255, 255, 0}},
      {"16-bit grey with alpha", make_png(1, 1, 16, 4, bytes({0, 0xaa, 0x11, 0x33, 0x22})), {0xaa, 0xaa, 0xaa, 0x33}},
      {"1-bit grey scales to full range", make_png(3, 1, 1, 0, bytes({0, 0b10100000})),
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey with a transparent level", make_png(2, 1, 8, 0, bytes({0, 7, 8}), {{"tRNS", bytes({0, 7})}}),
       {7, 7, 7, 0, 8, 8, 8, 255}},
      {"RGB with a transparent colour", make_png(2, 1, 8, 2, bytes({0, 1, 2, 3, 4, 5, 6}), {{"tRNS", bytes({0, 4, 0, 5, 0, 6})}}),
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"RGBA copied", make_png(1, 2, 8, 6, bytes({0, 9, 8, 7, 6, 0, 1, 2, 3, 0})), {9, 8, 7, 6, 1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    auto image = decode_png(c.png);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->pixels, c.want) << c.name;
  }
}

TEST(Png, BrokenFilesAreErrorsNeverCrashes) {
  auto good = encode_png(pattern(20, 9));
  ASSERT_TRUE(good);
  // Every truncation inside the picture data (once the compressed stream and its checksum are
  // whole, the last CRC and IEND add nothing), and a flipped byte at every position.
  for (std::size_t n = 0; n < good->size() - 16; ++n) {
    // size - 16 stops where the 4-byte IDAT CRC and the 12-byte IEND chunk begin, so the longest
    // prefix tried ends with the last IDAT data byte.
    auto r = decode_png(good->substr(0, n));
    ASSERT_FALSE(r) << "prefix " << n << " of " << good->size();
    EXPECT_EQ(r.error().rfind("png: ", 0), 0u) << r.error();
  }
  for (std::size_t i = 0; i < good->size(); ++i) {
    std::string bad = *good;
    // XOR 0x41 changes two bits of the byte, from the signature through the final CRC.
    bad[i] = static_cast<char>(bad[i] ^ 0x41);
    auto r = decode_png(bad);
    // A decode is allowed to succeed here; only failures are checked, and only for their prefix.
    if (!r) {
      EXPECT_EQ(r.error().rfind("png: ", 0), 0u) << r.error();
    }
  }
  // A paletted picture without its palette.
  EXPECT_FALSE(decode_png(make_png(1, 1, 8, 3, bytes({0, 0}))));
  EXPECT_FALSE(decode_png("not a png at all"));
}

TEST(Png, OversizedHeadersFailBeforeDecoding) {
  struct Case {
    std::uint32_t w, h;
    int depth, colour_type;
  };
  // 60000 x 60000 would be 13.4 GiB; 4096 x 4096 RGBA is 64 MiB of pixels plus the decoder's rows.
  for (const auto& c : {Case{60000, 60000, 8, 6}, Case{4096, 4096, 8, 2}, Case{8200, 8200, 8, 0},
                        Case{0x7fffffff, 0x7fffffff, 16, 6}, Case{20000000, 1, 8, 0}}) {
    // The picture data is ten zero bytes, so the refusal must come from the header alone. As
    // RGBA8, 8200² × 4 is about 256.5 MiB, 20000000 × 4 about 76.3 MiB, and 4096² × 4 exactly 64
    // MiB before any rows.
    auto r = decode_png(make_png(c.w, c.h, c.depth, c.colour_type, std::string(10, '\0')));
    ASSERT_FALSE(r) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().rfind("png: ", 0), 0u) << r.error();
  }
  auto r = decode_png(make_png(60000, 60000, 8, 6, std::string(10, '\0')));
  // The exact text for the first case.
  EXPECT_EQ(r.error(), "png: memory limit of 64 MiB exceeded");
}

// A zlib stream of n zero bytes, made without holding them.
std::string zlib_of_zeros(std::size_t n) {
  // A value-initialised z_stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream z{};
  deflateInit(&z, 9);
  // One MiB of zeros is fed again for each piece, so 400 MiB takes 400 passes while memory stays
  // at this buffer plus the output.
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (std::size_t done = 0;;) {
    std::size_t piece = std::min(zeros.size(), n - done);
    done += piece;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(piece);
    // Z_FINISH goes only with the last piece; for n = 0 the first pass already finishes an empty
    // stream.
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    // Z_STREAM_END comes only after Z_FINISH with all output drained.
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// kB of this process's /proc/self/status field.
long own_status_kb(const char* field) {
  // Lines look like "VmRSS:    1234 kB"; atol skips the spaces and stops at " kB".
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    // Requiring ':' right after the name keeps a field from matching a longer name that starts
    // with it; the last match wins and -1 means not found.
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

// How far decoding `png` raised the resident peak, in kB, measured in a child whose peak is reset
// first; -1 when it could not be measured.
long decode_peak_growth_kb(const std::string& png, std::string* error) {
  int fds[2];
  // The pipe carries the child's report back to the parent.
  if (::pipe(fds) != 0) return -1;
  int code = qm::testing::run_in_child([&] {
    ::close(fds[0]);
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one, so the
    // peak read afterwards covers this decode.
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    // Exit codes 2 and 3 both become -1 in the parent.
    if (!refs || std::fputs("5", refs) < 0 || std::fclose(refs) != 0) return 2;
    long start = own_status_kb("VmRSS");
    auto r = decode_png(png);
    // The report is "<kB> decoded" or "<kB> <error text>"; growth is the peak after decoding minus
    // the resident size before it.
    std::string report = std::to_string(own_status_kb("VmHWM") - start) + " " + (r ? "decoded" : r.error());
    return ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3;
  });
  ::close(fds[1]);
  char buf[512];
  // One read of at most 512 bytes takes the whole report.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  if (code != 0 || n <= 0) return -1;
  std::string report(buf, static_cast<std::size_t>(n));
  *error = report.substr(report.find(' ') + 1);
  // stol reads the leading number and stops at the space.
  return std::stol(report);
}

// Compressed ancillary chunks that inflate far beyond the budget are refused, and refusing them
// keeps the whole decode inside the 64 MiB budget, beside a small picture or a large one. (They
// once took 95 to 125 MB more before the refusal.)
TEST(Png, CompressedChunkBombsStayInsideTheMemoryBudget) {
  // The compressed stream is far smaller than the 400 MiB it inflates to.
  const std::string bomb = zlib_of_zeros(std::size_t{400} << 20);
  // zTXt data is keyword, a zero separator, compression method 0 and the zlib stream; iCCP has the
  // same shape with a profile name.
  const std::string ztxt = std::string("Comment") + '\0' + '\0' + bomb;
  const std::string iccp = std::string("icc") + '\0' + '\0' + bomb;
  const std::string big_rows = [] {
    std::string rows;
    // Each of the 2048 rows is filter byte 0 and 8192 bytes of 0x7f, 16,779,264 bytes raw,
    // decoding to 16 MiB of RGBA.
    for (int y = 0; y < 2048; ++y) rows += '\0' + std::string(2048 * 4, '\x7f');
    return rows;
  }();
  struct Case {
    const char* name;
    std::string png;
  };
  const Case cases[] = {
      {"zTXt, 1x1", make_png(1, 1, 8, 6, bytes({0, 1, 2, 3, 4}), {{"zTXt", ztxt}})},
      {"iCCP, 1x1", make_png(1, 1, 8, 6, bytes({0, 1, 2, 3, 4}), {{"iCCP", iccp}})},
      {"two zTXt, 1x1", make_png(1, 1, 8, 6, bytes({0, 1, 2, 3, 4}), {{"zTXt", ztxt}, {"zTXt", ztxt}})},
      {"zTXt, 2048x2048 RGBA", make_png(2048, 2048, 8, 6, big_rows, {{"zTXt", ztxt}})},
  };
  for (const Case& c : cases) {
    std::string error;
    long growth_kb = decode_peak_growth_kb(c.png, &error);
    // -1 means the pipe, the child or clear_refs failed, which fails the test.
    ASSERT_GE(growth_kb, 0) << c.name;
    // "decoded" does not begin with "png: ", so each case must be refused with an error.
    EXPECT_EQ(error.rfind("png: ", 0), 0u) << c.name << ": " << error;
    // 68 × 1024 kB is 68 MiB, 4 MiB above the 64 MiB budget.
    EXPECT_LT(growth_kb, 68 * 1024) << c.name << ": the resident peak grew by " << growth_kb << " kB";
  }
  // Ordinary ancillary chunks still decode, compressed ones included.
  const std::string small = std::string("Comment") + '\0' + '\0' + zlib_of_zeros(4096);
  // tEXt holds keyword "A", a zero separator and the text "b".
  auto r = decode_png(make_png(1, 1, 8, 6, bytes({0, 1, 2, 3, 4}), {{"zTXt", small}, {"tEXt", std::string("A") + '\0' + "b"}}));
  ASSERT_TRUE(r) << r.error();
  // The one scanline is filter 0 followed by RGBA 1, 2, 3, 4.
  EXPECT_EQ(r->pixels, std::vector<std::uint8_t>({1, 2, 3, 4}));
}

// Runs /usr/bin/python3 with a script and arguments; its standard output goes to out_file.
int run_python(const std::string& script, const std::vector<std::string>& args) {
  // With -c the script comes first, so the extra arguments appear as sys.argv[1] onward.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = qm::testing::spawn(argv);
  // -1 when spawning fails, otherwise whatever reap_child reports.
  if (pid < 0) return -1;
  return qm::testing::reap_child(pid);
}

void require_pil() {
  ASSERT_EQ(run_python("import PIL.Image", {}), 0) << "these tests need Debian's python3-pil under /usr/bin/python3";
}

TEST(Png, PilReadsWhatWeWriteWithTheSamePixels) {
  require_pil();
  qm::testing::TempDir dir;
  Image image = pattern(61, 17);
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  qm::testing::write_file(dir / "ours.png", *png);
  // The script writes mode and size on one line, then PIL's raw pixel bytes, to the second path.
  ASSERT_EQ(run_python("import sys, PIL.Image as I\n"
                       "im = I.open(sys.argv[1]); im.load()\n"
                       "open(sys.argv[2], 'wb').write((im.mode + ' %dx%d\\n' % im.size).encode() + im.tobytes())\n",
                       {dir / "ours.png", dir / "pil.out"}),
            0);
  std::string got = qm::testing::read_file(dir / "pil.out");
  std::string rgb;
  // The expectation drops every fourth byte, keeping R, G and B of each pixel.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) rgb.append(reinterpret_cast<const char*>(&image.pixels[i]), 3);
  // PIL must see mode RGB, matching colour type 2.
  EXPECT_EQ(got, "RGB 61x17\n" + rgb);
}

TEST(Png, WeReadWhatPilWrites) {
  require_pil();
  qm::testing::TempDir dir;
  // PIL writes a paletted picture with a transparent entry, grey with alpha, RGBA and 16-bit grey
  // (its I;16 mode), and gives the RGBA it sees for each.
  ASSERT_EQ(run_python(R"(import sys, PIL.Image as I
d = sys.argv[1]
p = I.new('P', (5, 3)); p.putpalette([i % 256 for i in range(768)])
p.putdata([(x * 40 + 3) % 256 for x in range(15)]); p.info['transparency'] = 43
p.save(d + '/p.png', transparency=43)
la = I.new('LA', (4, 2)); la.putdata([(x * 30, 255 - x * 20) for x in range(8)]); la.save(d + '/la.png')
rgba = I.new('RGBA', (3, 3)); rgba.putdata([(x, 2 * x, 3 * x, 250 - x) for x in range(9)]); rgba.save(d + '/rgba.png')
g16 = I.new('I;16', (3, 1)); g16.putdata([0x0102, 0x8000, 0xffff]); g16.save(d + '/g16.png')
for name in ('p', 'la', 'rgba'):
    open(d + '/' + name + '.rgba', 'wb').write(I.open(d + '/' + name + '.png').convert('RGBA').tobytes())
)",
                       {dir.path()}),
            0);
  // Each is compared with PIL's own conversion of the same file to RGBA.
  for (const char* name : {"p", "la", "rgba"}) {
    auto image = decode_png(qm::testing::read_file(dir / (std::string(name) + ".png")));
    ASSERT_TRUE(image) << name << ": " << image.error();
    std::string ours(image->pixels.begin(), image->pixels.end());
    EXPECT_EQ(ours, qm::testing::read_file(dir / (std::string(name) + ".rgba"))) << name;
  }
  auto g16 = decode_png(qm::testing::read_file(dir / "g16.png"));
  ASSERT_TRUE(g16) << g16.error();
  // 16-bit grey keeps the high byte: 0x0102 gives 1, 0x8000 gives 0x80 and 0xffff gives 255, each
  // opaque.
  EXPECT_EQ(g16->pixels, (std::vector<std::uint8_t>{1, 1, 1, 255, 0x80, 0x80, 0x80, 255, 255, 255, 255, 255}));
}

}  // namespace
}  // namespace qm::desktop
