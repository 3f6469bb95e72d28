// Putting the configurations where the options say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cmd/drovantis/export/export.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"

namespace drovantis::exportcfg {
namespace {

// Directories made for the output are open to their owner alone, like the 0600 files put in them.
constexpr mode_t kDirMode = 0700;

// Only the last path component counts, in any letter case: "keys/Backup.ZIP" is a zip, while
// "a.zip/conf" and "a.zip/" are not, the latter because its last component is empty.
bool isZipPath(std::string_view out) {
  std::string_view last = out.substr(out.find_last_of('/') == std::string_view::npos ? 0 : out.find_last_of('/') + 1);
  size_t dot = last.rfind('.');
  return dot != std::string_view::npos && base::ToLower(last.substr(dot)) == ".zip";
}

// An empty dir is what parent_path gives for a bare "a.conf", meaning the current directory, so
// there is nothing to create. Errors name shown, the path as the user gave it.
base::Status mkdirs(const std::string& dir, const std::string& shown) {
  if (dir.empty()) return base::Ok();
  if (auto st = base::MkdirAll(dir, kDirMode); !st) return base::Failf("{}: {}", shown, st.error().Message());
  return base::Ok();
}

std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Replaces the contents of a regular file, or creates it, readable by its owner only. The file is
// opened first and judged through its descriptor, so the checks and the writes concern the same
// file even if the path changes meanwhile.
base::Status writeKeyFile(const std::string& path, std::string_view data) {
  // O_TRUNC is left out because it would empty an existing file before the checks below.
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a symbolic link in the last component.
    if (errno == ELOOP) return base::Failf("open {}: символическая ссылка, запись отказана", path);
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("open {}: не обычный файл, запись отказана", path);
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The mode given to open counts only for a new file, so an existing 0644 file is narrowed here,
  // before any data goes in. O_NONBLOCK has done its work by now and is cleared for the writes.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // The error is built before close, which may overwrite errno.
    auto err = base::ErrnoError("open " + path, errno);
    ::close(fd);
    return base::Fail(err);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = base::ErrnoError("write " + path, errno);
      ::close(fd);
      return base::Fail(err);
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the loop goes on with the
    // other 6.
    data.remove_prefix(size_t(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path, errno));
  return base::Ok();
}

// Stops at the first failure; pairs written before it stay on disk and have already been reported.
base::Status exportWriteDir(const Output& out, const std::vector<ExportConfig>& configs, const std::string& dir) {
  if (auto st = mkdirs(dir, dir); !st) return st;
  for (const auto& c : configs) {
    auto conf = confName(c);
    if (!conf) return base::Fail(conf.error());
    auto png = pngName(c);
    if (!png) return base::Fail(png.error());
    // The image first, so a text no QR code can hold leaves no half pair.
    auto image = qrPNG(c.Config);
    if (!image) return base::Fail(image.error());
    std::string confPath = base::JoinPath(dir, *conf);
    if (auto st = writeKeyFile(confPath, c.Config); !st) return base::Failf("{}: {}", confPath, st.error().Message());
    std::string pngPath = base::JoinPath(dir, *png);
    if (auto st = writeKeyFile(pngPath, *image); !st) return base::Failf("{}: {}", pngPath, st.error().Message());
    if (auto st = out(fmt::format("{}, {}\n", confPath, pngPath)); !st) return st;
  }
  return base::Ok();
}

// The order of the cases matters: zip wins over everything else, then a single configuration, then
// a directory. What is left, several configurations with no path, is an error.
base::Status exportWrite(const Output& out, const std::vector<ExportConfig>& configs, const ExportOpts& opts) {
  if (configs.empty()) return base::Failf("сервер не вернул ни одного конфига");
  if (opts.Zip || isZipPath(opts.Out)) {
    auto zip = zipBuild(configs);
    if (!zip) return base::Fail(zip.error());
    // With no path the archive's bytes themselves go to out, so no summary line may be mixed in.
    if (opts.Out.empty()) return out(*zip);
    if (auto st = writeKeyFile(opts.Out, *zip); !st) return base::Failf("zip {}: {}", opts.Out, st.error().Message());
    return out(fmt::format("zip: {} ({} конфигов)\n", opts.Out, configs.size()));
  }
  // A path that ends in "/" names a directory: the files go inside it, as
  // they do for several configurations.
  const bool intoDir = opts.Out.ends_with('/');
  if (configs.size() == 1 && !intoDir) {
    const auto& c = configs.front();
    if (opts.Out.empty()) {
      // Encoded before anything is printed, so a text that fits no QR code yields an error and no
      // partial output.
      auto code = qrEncode(c.Config);
      if (!code) return base::Fail(code.error());
      if (!opts.QR) {
        // Trailing newlines are replaced by exactly two, which leaves one blank line between the
        // text and the code.
        if (auto st = out(trimTrailingNewlines(c.Config) + "\n\n"); !st) return st;
      }
      return out(qrText(*code));
    }
    std::string parent = std::filesystem::path(opts.Out).parent_path().string();
    if (auto st = mkdirs(parent, opts.Out); !st) return st;
    if (auto st = writeKeyFile(opts.Out, c.Config); !st) return base::Failf("{}: {}", opts.Out, st.error().Message());
    return out(fmt::format("конфиг: {}\n", opts.Out));
  }
  // Also taken by a single configuration when the path ends in "/".
  if (!opts.Out.empty()) return exportWriteDir(out, configs, opts.Out);
  if (opts.QR) {
    return base::Failf("несколько конфигов: --qr работает только для одного; используйте --out <dir> или --zip");
  }
  return base::Failf("несколько конфигов: укажите --out <dir> или --zip");
}

}  // namespace drovantis::exportcfg
