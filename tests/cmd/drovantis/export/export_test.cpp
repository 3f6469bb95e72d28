/*
 * Checks the way from the server's JSON answer to WireGuard configurations on a terminal, in a
 * single file, in a directory or in a ZIP archive. The answer is parsed into ExportConfig values,
 * their file names are reduced to base names, and exportWrite picks the form of output from the
 * options and the number of configurations. Printed captures what goes to the terminal, while
 * TempDir and ModeOf serve the checks on files and their permissions. The QR images and the
 * archive are read back by outside tools: the QR decoding test is skipped without zbarimg, and the
 * archive test needs python3.
 */
#include "cmd/drovantis/export/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/command.h"
#include "internal/base/files.h"

namespace drovantis::exportcfg {
namespace {

namespace fs = std::filesystem;

// Ends with an empty line, so a round trip through a QR code also shows whether trailing newlines
// survive.
constexpr const char* kConf =
    "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\nAddress = 10.77.0.5/32\n\n"
    "[Peer]\nPublicKey = d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 10.77.0.0/24\n\n";

// Owns a fresh directory and removes it with everything in it at the end of the scope, also when
// an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "drvt-export-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Plain joining of text, without normalizing: a trailing "/" in the name survives, which the
  // directory test relies on.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program that cannot be started is reported as exit code 127, as a shell does, with the reason
// in err, so callers have a single value to check.
base::CommandResult Tool(const std::string& prog, const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run(prog, args);
  if (!res) return base::CommandResult{.exit_code = 127, .out = "", .err = res.error().Message()};
  return *res;
}

bool HaveZbar() { return !base::LookPath("zbarimg").empty(); }

// Decoded is what zbarimg reads from an image file.
std::string Decoded(const std::string& path) {
  // The payload comes back as bytes with nothing added, so it can be compared with the encoded
  // text exactly.
  auto r = Tool("zbarimg", {"--quiet", "--raw", "-Sbinary", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

struct Printed {
  std::string text;
  // The returned function appends to this object through a pointer, so the object must outlive it.
  // Output from several calls accumulates in text.
  Output out() {
    return [this](std::string_view s) {
      text.append(s);
      return base::Ok();
    };
  }
};

mode_t ModeOf(const std::string& p) {
  // Zeroed first, so a path that cannot be examined gives mode 0 rather than leftover memory.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ExportConfigs, ParseTheAnswer) {
  auto many = parseExportConfigs(base::Json::parse(R"({
    "configs": [
      {"name": "a", "filename": "wg0.conf", "config": "A", "peer": "p", "endpoint": "e", "route": "r",
       "allowed_ips": ["10.0.0.0/8", 5, "fd00::/8"], "rotated": true},
      "not a map",
      {"name": 7, "config": ["x"], "rotated": "yes", "allowed_ips": "10.0.0.0/8"}
    ],
    "config": "ignored"})"));
  // Three entries give two configurations: the bare string is dropped, and the top-level "config"
  // is ignored because the list had usable entries.
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].Name, "a");
  EXPECT_EQ(many[0].Filename, "wg0.conf");
  EXPECT_EQ(many[0].Config, "A");
  EXPECT_EQ(many[0].Route, "r");
  // The number 5 is skipped alone; the addresses on both sides of it are kept in order.
  EXPECT_EQ(many[0].AllowedIPs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_TRUE(many[0].Rotated);
  // A field of the wrong type counts as absent: the number 7 gives an empty name and "yes" does
  // not mean rotated.
  EXPECT_EQ(many[1].Name, "");
  EXPECT_EQ(many[1].Config, "");
  EXPECT_FALSE(many[1].Rotated);
  EXPECT_TRUE(many[1].AllowedIPs.empty());

  // A list without one usable entry falls back to the top-level "config", which then has no name.
  auto one = parseExportConfigs(base::Json::parse(R"({"configs": ["x"], "config": "only"})"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Config, "only");
  EXPECT_EQ(one[0].Name, "");
  // An empty configuration is no configuration, and neither is an answer that is not an object.
  EXPECT_TRUE(parseExportConfigs(base::Json::parse(R"({"config": ""})")).empty());
  EXPECT_TRUE(parseExportConfigs(base::Json::parse("[]")).empty());
}

TEST(ExportConfigs, RotatedWarningsOncePerName) {
  // The name b is rotated twice and warned about once, c is not rotated, and the warnings keep the
  // order of first appearance.
  std::vector<ExportConfig> cs = {
      {.Name = "b", .Rotated = true}, {.Name = "c"}, {.Name = "b", .Rotated = true}, {.Name = "d", .Rotated = true}};
  EXPECT_EQ(
      exportWarnings(cs),
      (std::vector<std::string>{"предупреждение: узел b — WG-ключ перевыпущен, прежний конфиг больше не работает",
                                "предупреждение: узел d — WG-ключ перевыпущен, прежний конфиг больше не работает"}));
}

TEST(ExportConfigs, FileNamesAreBaseNames) {
  // The file name wins over the name, and only the part after the last separator counts, a
  // backslash being one too. The image name replaces ".conf" but is appended to other endings:
  // wg0.conf gives wg0.png, peer.txt gives peer.txt.png. With both names empty the configuration
  // is ".conf", and the image falls back to config.png.
  struct Case {
    std::string name, filename, conf, png;  // conf empty: refused
  } cases[] = {
      {"b", "", "b.conf", "b.png"},
      {"b", "wg0.conf", "wg0.conf", "wg0.png"},
      {"b", "peer.txt", "peer.txt", "peer.txt.png"},
      {"", "", ".conf", "config.png"},
      {"b", "../../etc/cron.d/x.conf", "x.conf", "x.png"},
      {"b", "/etc/passwd", "passwd", "passwd.png"},
      {"b", "..\\..\\win.conf", "win.conf", "win.png"},
      {"b", "keys/", "keys", "keys.png"},
      {"../../x", "", "x.conf", "x.png"},
      {"b", "..", "", ""},
      {"b", ".", "", ""},
      {"b", "a/..", "", ""},
      {"b", "/", "", ""},
      {"..", "/", "", ""},
  };
  for (const auto& c : cases) {
    ExportConfig cfg{.Name = c.name, .Filename = c.filename};
    auto conf = confName(cfg);
    auto png = pngName(cfg);
    // A file name that comes down to ".", ".." or nothing is an error, and the usable name "b"
    // does not step in for it.
    if (c.conf.empty()) {
      ASSERT_FALSE(conf) << c.filename;
      EXPECT_TRUE(conf.error().Message().starts_with("экспорт: недопустимое имя файла")) << conf.error().Message();
      EXPECT_FALSE(png);
    } else {
      ASSERT_TRUE(conf) << c.name << " " << c.filename;
      EXPECT_EQ(*conf, c.conf);
      EXPECT_EQ(*png, c.png);
    }
  }
}

TEST(ExportQR, PngAndTextDecodeBack) {
  if (!HaveZbar()) GTEST_SKIP() << "needs zbarimg (zbar-tools)";
  TempDir dir;
  auto png = qrPNG(kConf);
  ASSERT_TRUE(png) << png.error().Message();
  // The same text encoded again, for the module count that the image width is checked against.
  auto code = qrEncode(kConf);
  ASSERT_TRUE(code);

  // Chunks IHDR, tEXt, IDAT..., IEND; 1-bit grayscale of 8 pixels per
  // module with a 4-module quiet zone.
  ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::vector<std::string> chunks;
  // Starts after the 8-byte signature and goes from chunk to chunk by the length each one states.
  for (size_t at = 8; at + 8 <= png->size();) {
    // Lengths are big-endian. Each byte goes through uint8_t first, since a negative char would
    // spread its sign over the upper bits.
    uint32_t len = uint32_t(uint8_t((*png)[at])) << 24 | uint32_t(uint8_t((*png)[at + 1])) << 16 |
                   uint32_t(uint8_t((*png)[at + 2])) << 8 | uint8_t((*png)[at + 3]);
    std::string type = png->substr(at + 4, 4);
    // Repeated chunks of one type count once, so the check does not depend on how many IDAT chunks
    // the data was split into.
    if (chunks.empty() || chunks.back() != type) chunks.push_back(type);
    if (type == "IHDR") {
      // The IHDR data begins 8 bytes into the chunk with width and height, 4 bytes each, which
      // puts the bit depth at 16 and the color type at 17.
      uint32_t w = uint32_t(uint8_t((*png)[at + 8])) << 24 | uint32_t(uint8_t((*png)[at + 9])) << 16 |
                   uint32_t(uint8_t((*png)[at + 10])) << 8 | uint8_t((*png)[at + 11]);
      // Four quiet modules on either side add 8: a code 21 modules wide would give (21 + 8) * 8 =
      // 232 pixels.
      EXPECT_EQ(w, uint32_t(code->Width + 8) * 8);
      EXPECT_EQ((*png)[at + 16], 1);  // bit depth
      EXPECT_EQ((*png)[at + 17], 0);  // grayscale
    }
    // Length, type and checksum take 4 bytes each around the data.
    at += 12 + len;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
  ASSERT_TRUE(base::WriteFile(dir / "qr.png", *png, 0600));
  EXPECT_EQ(Decoded(dir / "qr.png"), kConf);

  // The text form, read back module by module into an image.
  std::string text = qrText(*code);
  std::vector<std::string> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The text form has a margin of two modules on each side.
  const int side = code->Width + 4;
  ASSERT_EQ(int(rows.size()), side);
  // A plain-text PGM with 4 pixels per module and four more light modules around the text. For a
  // code 21 modules wide, side is 25 and the image is 33 * 4 = 132 pixels across.
  std::string pgm = fmt::format("P2\n{} {}\n1\n", (side + 8) * 4, (side + 8) * 4);
  for (int y = -4; y < side + 4; ++y) {
    std::string row;
    for (int x = -4; x < side + 4; ++x) {
      bool dark = false;
      if (y >= 0 && y < side && x >= 0 && x < side) {
        const std::string& line = rows[size_t(y)];
        // Each module is "██" (6 bytes) or two blanks (2 bytes).
        size_t at = 0;
        // Dark and light modules differ in bytes, so the offset of column x is found by stepping
        // over the modules before it.
        for (int k = 0; k < x; ++k) at += line.compare(at, 3, "█") == 0 ? 6 : 2;
        dark = line.compare(at, 3, "█") == 0;
        EXPECT_TRUE(dark || line.compare(at, 2, "  ") == 0);
      }
      // In PGM 0 is black, and 1, the maximum declared in the header, is white.
      for (int r = 0; r < 4; ++r) row += dark ? "0 " : "1 ";
    }
    for (int r = 0; r < 4; ++r) pgm += row + "\n";
  }
  ASSERT_TRUE(base::WriteFile(dir / "text.pgm", pgm, 0600));
  EXPECT_EQ(Decoded(dir / "text.pgm"), kConf);
}

TEST(ExportQR, TextGeometryAndTooLong) {
  auto code = qrEncode("hi");
  ASSERT_TRUE(code);
  // 21 modules is the smallest QR code there is, which fixes the numbers below.
  ASSERT_EQ(code->Width, 21);
  std::string text = qrText(*code);
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    size_t points = 0;
    // Counts characters by skipping UTF-8 continuation bytes. Each line has (21 + 4) * 2 = 50 of
    // them, two per module.
    for (unsigned char c : line) points += (c & 0xC0) != 0x80;
    EXPECT_EQ(points, 50u);
  }
  EXPECT_EQ(n, 25);
  EXPECT_TRUE(text.ends_with("\n"));

  // Beyond the 2953 bytes that the largest QR code can hold.
  auto big = qrEncode(std::string(5000, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("qr: ")) << big.error().Message();
}

TEST(ExportWrite, Terminal) {
  std::vector<ExportConfig> one = {{.Name = "b", .Config = "conf text\n\n\n"}};
  Printed p;
  ASSERT_TRUE(exportWrite(p.out(), one, {}));
  auto code = qrEncode("conf text\n\n\n");
  // The printed text is trimmed to one newline and a blank line, but the code is made from the
  // configuration as it came, with all three newlines.
  EXPECT_EQ(p.text, "conf text\n\n" + qrText(*code));
  Printed q;
  ASSERT_TRUE(exportWrite(q.out(), one, {.Out = "", .Zip = false, .QR = true}));
  EXPECT_EQ(q.text, qrText(*code));

  Printed none;
  auto tooLong = exportWrite(none.out(), {{.Name = "b", .Config = std::string(5000, 'x')}}, {});
  ASSERT_FALSE(tooLong);
  // The code is made before anything is printed, so a failure does not leave half an answer on the
  // terminal.
  EXPECT_EQ(none.text, "");

  std::vector<ExportConfig> two = {{.Name = "a", .Config = "A"}, {.Name = "b", .Config = "B"}};
  // A terminal takes one configuration only; with more, the message depends on whether --qr was
  // asked for.
  EXPECT_EQ(exportWrite(p.out(), two, {.Out = "", .Zip = false, .QR = true}).error().Message(),
            "несколько конфигов: --qr работает только для одного; используйте --out <dir> или --zip");
  EXPECT_EQ(exportWrite(p.out(), two, {}).error().Message(), "несколько конфигов: укажите --out <dir> или --zip");
  EXPECT_EQ(exportWrite(p.out(), {}, {}).error().Message(), "сервер не вернул ни одного конфига");

  Printed zip;
  ASSERT_TRUE(exportWrite(zip.out(), two, {.Out = "", .Zip = true, .QR = false}));
  // The signature of a ZIP local file header: the archive itself goes to the output.
  EXPECT_TRUE(zip.text.starts_with("PK\x03\x04"));
}

TEST(ExportWrite, ZipMembers) {
  TempDir dir;
  std::vector<ExportConfig> cs = {{.Name = "a", .Filename = "../a.conf", .Config = kConf},
                                  {.Name = "", .Config = "only"}};
  Printed p;
  std::string out = dir / "Export.ZIP";
  // The Zip option is not set: the ending of the path selects the archive, whatever its case.
  ASSERT_TRUE(exportWrite(p.out(), cs, {.Out = out}));
  EXPECT_EQ(p.text, "zip: " + out + " (2 конфигов)\n");
  EXPECT_EQ(ModeOf(out), 0600u);
  // Prints each member's name, compression method, permission bits and unpacked size, then whether
  // a.conf holds the same text as kConf.
  auto r = Tool("python3", {"-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.compress_type, (i.external_attr >> 16) & 0o7777, len(z.read(i)))
print(z.read("a.conf").decode() == sys.argv[2])
)",
                            out, kConf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_TRUE(got[0].starts_with("a.conf 8 0 ")) << got[0];
  EXPECT_TRUE(got[1].starts_with("a.png 8 0 ")) << got[1];
  // Method 8 is deflate, and the zero means that no permission bits are recorded. The 4 is the
  // length of "only", so nothing was added to the text.
  EXPECT_EQ(got[2], ".conf 8 0 4");
  EXPECT_TRUE(got[3].starts_with("config.png 8 0 ")) << got[3];
  EXPECT_EQ(got[4], "True");

  // One refused name fails the whole archive instead of leaving that member out.
  auto bad = zipBuild({{.Name = "a", .Filename = "..", .Config = "x"}});
  ASSERT_FALSE(bad);
}

TEST(ExportWrite, DirectoryAndSingleFile) {
  TempDir dir;
  // A fixed mask makes the modes below independent of the caller's environment. It would leave
  // 0755 and 0644 as they are, so 0700 and 0600 must come from the code under test.
  mode_t old = ::umask(022);
  std::vector<ExportConfig> two = {{.Name = "a", .Config = "A"},
                                   {.Name = "b", .Filename = "sub/../wg1.conf", .Config = "B"}};
  std::string out = dir / "deep/er";
  Printed p;
  ASSERT_TRUE(exportWrite(p.out(), two, {.Out = out}));
  EXPECT_EQ(p.text, out + "/a.conf, " + out + "/a.png\n" + out + "/wg1.conf, " + out + "/wg1.png\n");
  EXPECT_EQ(ModeOf(out), 0700u);
  // Each directory level created on the way is private, not just the last one.
  EXPECT_EQ(ModeOf(dir / "deep"), 0700u);
  for (const char* f : {"a.conf", "a.png", "wg1.conf", "wg1.png"}) EXPECT_EQ(ModeOf(out + "/" + f), 0600u) << f;
  EXPECT_EQ(*base::ReadFile(out + "/wg1.conf"), "B");

  // An existing file is truncated and narrowed to 0600; a link is refused.
  std::string single = dir / "new/one.conf";
  ASSERT_TRUE(base::MkdirAll(dir / "new", 0755));
  ASSERT_TRUE(base::WriteFile(single, std::string(100, 'x'), 0644));
  Printed s;
  // With QR set and a file as the target, only the configuration is written and no image appears
  // beside it.
  ASSERT_TRUE(exportWrite(s.out(), {{.Name = "a", .Config = "A"}}, {.Out = single, .Zip = false, .QR = true}));
  EXPECT_EQ(s.text, "конфиг: " + single + "\n");
  // One byte where there were 100 shows that the old contents were cut off rather than overwritten
  // in place.
  EXPECT_EQ(*base::ReadFile(single), "A");
  EXPECT_EQ(ModeOf(single), 0600u);
  EXPECT_FALSE(fs::exists(dir / "new/one.png"));

  // A path ending in "/" is a directory, for one configuration too.
  Printed into;
  ASSERT_TRUE(exportWrite(into.out(), {{.Name = "a", .Config = "A"}}, {.Out = dir / "into/"}));
  // The separator can sit inside the operand because operator/ merely joins text.
  EXPECT_EQ(into.text, dir / "into/a.conf, " + dir / "into/a.png\n");
  EXPECT_EQ(*base::ReadFile(dir / "into/a.conf"), "A");
  EXPECT_EQ(ModeOf(dir / "into"), 0700u);

  ASSERT_TRUE(base::WriteFile(dir / "target", "keep", 0644));
  fs::create_symlink(dir / "target", dir / "link.conf");
  auto viaLink = exportWrite(s.out(), {{.Name = "a", .Config = "A"}}, {.Out = dir / "link.conf"});
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().Message().find("символическая ссылка"), std::string::npos) << viaLink.error().Message();
  // The link is refused before the file behind it is opened for truncation or has its mode
  // changed, so contents and mode are both intact.
  EXPECT_EQ(*base::ReadFile(dir / "target"), "keep");
  EXPECT_EQ(ModeOf(dir / "target"), 0644u);

  // A configuration whose QR cannot be made leaves nothing of its own.
  Printed t;
  auto tooLong = exportWriteDir(
      t.out(), {{.Name = "a", .Config = "A"}, {.Name = "z", .Config = std::string(5000, 'x')}}, dir / "q");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(fs::exists(dir / "q/a.png"));
  // The QR code is made before the configuration file is written, so z leaves nothing, while the
  // files of a, handled earlier, stay.
  EXPECT_FALSE(fs::exists(dir / "q/z.conf"));
  ::umask(old);
}

}  // namespace
}  // namespace drovantis::exportcfg
