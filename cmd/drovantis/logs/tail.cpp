// The last lines of a log file and, when asked, what is written after
// them, through truncation and rotation of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "cmd/drovantis/logs/logs.h"

namespace drovantis::client::logs {
namespace {

// Owns one descriptor and closes it on destruction. Open drops the previous descriptor first, so
// the same object can move on to a new file, and after a failure fd() is -1.
class File {
 public:
  ~File() { Close(); }
  bool Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Takes the errno value as a parameter; lack of permission gets a hint about sudo, other errors
// keep the system's text.
base::Error openError(const std::string& path, int err) {
  if (err == EACCES || err == EPERM) {
    return base::Errorf("logs: нет прав на {} — запустите с sudo: sudo drovantis logs", path);
  }
  return base::Wrapf(base::ErrnoError("open " + path, err), "logs: {}: ", path);
}

}  // namespace

// Reads the file from the start, holding at most count finished lines. The returned offset is the
// number of bytes read, which is where tailLogFile resumes, so nothing is lost or repeated between
// the two.
base::Result<Lines> tailLines(const std::string& path, int64_t count) {
  if (count <= 0) count = 200;
  File f;
  if (!f.Open(path)) return base::Fail(base::ErrnoError("open " + path, errno));
  std::deque<std::string> kept;
  std::string line, buf(65536, '\0');
  int64_t offset = 0;
  auto keep = [&](std::string l) {
    // Lines ending in "\r\n" lose the "\r" as well.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    kept.push_back(std::move(l));
    if (static_cast<int64_t>(kept.size()) > count) kept.pop_front();
  };
  while (true) {
    const ssize_t got = ::read(f.fd(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (got == 0) break;
    offset += got;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    // line carries an unfinished line from one read to the next: "ab" at the end of one chunk and
    // "c\n" at the start of another give "abc".
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      line.append(chunk.substr(0, nl));
      keep(std::move(line));
      line.clear();
    }
    line.append(chunk);
    // Keeps a file without newlines from being gathered in memory whole.
    if (line.size() > kMaxLine) return base::Failf("read {}: bufio.Scanner: token too long", path);
  }
  // Text after the last newline counts as a line too.
  if (!line.empty()) keep(std::move(line));
  return Lines{{kept.begin(), kept.end()}, offset};
}

base::Status tailLogFile(const base::ContextPtr& ctx, const std::string& path, int64_t count, bool follow,
                         std::ostream& out) {
  {
    // Opened once up front so that a permission problem gets its hint.
    File probe;
    if (!probe.Open(path)) return base::Fail(openError(path, errno));
  }
  auto lines = tailLines(path, count);
  if (!lines) return base::Fail(base::Wrapf(lines.error(), "logs: {}: ", path));
  MaskedLines masked(out);
  for (const auto& l : lines->lines) {
    masked.Write(l);
    masked.Write("\n");
  }
  if (!follow) return base::Ok();

  File f;
  if (!f.Open(path)) return base::Fail(openError(path, errno));
  // Text appended since tailLines finished lies beyond this offset and is picked up by the first
  // read.
  off_t pos = ::lseek(f.fd(), lines->offset, SEEK_SET);
  if (pos < 0) return base::Fail(base::ErrnoError("seek " + path, errno));
  std::string buf(65536, '\0');
  while (ctx->Sleep(kPoll)) {
    while (true) {
      const ssize_t got = ::read(f.fd(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      // Reading 0 bytes only means the end for now; the same descriptor returns more once the file
      // has grown.
      if (got <= 0) break;
      masked.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      pos += got;
    }
    struct stat st {};
    // Asks about the path, not the descriptor, so a new file under the same name is noticed: with
    // pos at 5000 and a size of 120, reading starts over. If the path is missing for a moment
    // during rotation, the old descriptor stays in use.
    if (::stat(path.c_str(), &st) == 0 && st.st_size < pos) {
      // Truncated in place or replaced by a new file after rotation; an
      // unfinished last line of the old file will get no end.
      masked.Flush();
      if (!f.Open(path)) return base::Fail(openError(path, errno));
      pos = 0;
    }
  }
  // Prints a line that was still waiting for its newline when following ended.
  masked.Flush();
  return base::Ok();
}

}  // namespace drovantis::client::logs
