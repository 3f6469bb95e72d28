// The "logs" section: the journal of the agent's units for the window,
// else the tail of its log file, masked before it is stored.
#include <ctime>
#include <deque>
#include <fstream>
#include <sys/stat.h>

#include "cmd/drovantis/diag/diag.h"
#include "internal/base/command.h"
#include "internal/base/files.h"

namespace drovantis::client::diagcmd {
namespace {

// Gathers the newest agent log text, at most kExtractLimit bytes from either source. CollectLogs
// asks journalTail first and turns to tailFile when the journal is disabled, fails or has no text.
// journalTail streams through a TailKeeper, while tailFile seeks towards the end of a large file
// instead. Both report a cut through Tail::truncated and drop the broken first line with
// cutPartialHead; masking happens once, in CollectLogs.
constexpr size_t kChunk = 65536;

// TailKeeper holds the last chunks of a stream: never more than the limit
// plus one chunk's worth beyond it, whatever the stream's length.
class TailKeeper {
 public:
  explicit TailKeeper(size_t limit) : limit_(limit) {}
  void Add(std::string_view chunk) {
    chunks_.emplace_back(chunk);
    total_ += chunk.size();
    // Dropping a front chunk of up to kChunk bytes leaves total_ above limit_, which is how Finish
    // knows that text was lost. With a limit of 100000 and chunks of 65536, the third brings
    // 196608, over 165536, and one drop leaves 131072.
    while (total_ > limit_ + kChunk && chunks_.size() > 1) {
      total_ -= chunks_.front().size();
      chunks_.pop_front();
    }
  }
  Tail Finish() {
    std::string all;
    all.reserve(total_);
    for (const auto& c : chunks_) all += c;
    if (total_ <= limit_) return Tail{std::move(all), false};
    return Tail{cutPartialHead(all.substr(all.size() - limit_)), true};
  }

 private:
  size_t limit_;
  size_t total_ = 0;
  std::deque<std::string> chunks_;
};

}  // namespace

// "il\nnext\n" becomes "next\n". Text with no newline, or only a final one, comes back whole, so
// that a single very long line is not emptied out.
std::string cutPartialHead(std::string b) {
  const size_t nl = b.find('\n');
  if (nl == std::string::npos || nl + 1 == b.size()) return b;
  return b.substr(nl + 1);
}

base::Result<Tail> keepTail(std::istream& r, size_t limit) {
  TailKeeper keeper(limit);
  std::string buf(kChunk, '\0');
  while (true) {
    r.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<size_t>(r.gcount());
    // The last read is usually short and sets eof while still delivering bytes, so they are added
    // before eof is tested.
    if (got > 0) keeper.Add(std::string_view(buf.data(), got));
    if (r.bad()) return base::Failf("read error");
    if (r.eof()) break;
  }
  return keeper.Finish();
}

base::Result<Tail> tailFile(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  const auto size = static_cast<size_t>(st.st_size);
  if (size > limit) {
    f.seekg(static_cast<std::streamoff>(size - limit));
    std::string b(limit, '\0');
    f.read(b.data(), static_cast<std::streamsize>(limit));
    if (f.bad()) return base::Fail(base::ErrnoError("read " + path, errno));
    // A file cut short meanwhile gives fewer bytes; only those are used.
    b.resize(static_cast<size_t>(f.gcount()));
    return Tail{cutPartialHead(std::move(b)), true};
  }
  // The one extra byte reveals a file that grew past the limit after stat; the result is then
  // marked truncated.
  std::string b(limit + 1, '\0');
  f.read(b.data(), static_cast<std::streamsize>(b.size()));
  if (f.bad()) return base::Fail(base::ErrnoError("read " + path, errno));
  b.resize(static_cast<size_t>(f.gcount()));
  if (b.size() > limit) return Tail{cutPartialHead(b.substr(b.size() - limit)), true};
  return Tail{std::move(b), false};
}

// journalctl reads a time without a zone as local, hence localtime_r. At 14:03:20 a five-minute
// window gives 13:58:20 of the same day.
std::string sinceLabel(Duration window) {
  const auto start = std::chrono::system_clock::now() - window;
  const time_t t = std::chrono::system_clock::to_time_t(start);
  tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

base::Result<Tail> journalTail(const base::ContextPtr& ctx, Duration window) {
  const std::string program = base::LookPath("journalctl");
  if (program.empty()) {
    return base::Fail(base::Wrapf(base::Errorf("exec: \"journalctl\": executable file not found in $PATH"),
                                  "недоступен: "));
  }
  // Repeated -u options add up, so entries of any listed unit match; "cat" prints the message text
  // without timestamps.
  std::vector<std::string> args{"--no-pager", "-o", "cat", "--since", sinceLabel(window)};
  for (const auto& u : journalUnits) {
    args.push_back("-u");
    args.push_back(u);
  }
  TailKeeper keeper(kExtractLimit);
  auto run = streamTool(ctx, program, args, [&](std::string_view chunk) {
    keeper.Add(chunk);
    return true;
  });
  if (!run) return base::Fail(run.error());
  Tail tail = keeper.Finish();
  // Once the text has overflowed the limit, the tail is returned even if the tool failed; a
  // shorter output gives way to the error.
  if (!run->failed || tail.truncated) return tail;
  const auto msg = base::TrimSpace(run->errText);
  if (msg.empty()) return base::Fail(*run->failed);
  return base::Failf("{}: {}", *run->failed, msg);
}

std::string logFilePath(const LogOpts& opts) {
  if (!opts.LogFile.empty()) return opts.LogFile;
  return base::JoinPath(opts.DataDir.empty() ? dataDir() : opts.DataDir, "drovantis.log");
}

std::pair<diag::Section, std::string> CollectLogs(const base::ContextPtr& ctx, Duration window, const LogOpts& opts) {
  auto [c, cancel] = base::Context::WithTimeout(ctx, kLogsLimit);
  Json data = Json::object();
  data["window"] = base::FormatDuration(window);
  Json errors = Json::object();
  std::string source;
  Tail got;
  if (!opts.NoJournal) {
    if (auto j = journalTail(c, window); !j) {
      errors["journal"] = j.error().Message();
    } else if (!j->text.empty()) {
      source = "journal";
      got = std::move(*j);
    }
  }
  // An empty journal leaves source unset without recording an error, so the file is tried in that
  // case too.
  if (source.empty()) {
    const std::string path = logFilePath(opts);
    if (auto f = tailFile(path, kExtractLimit); !f) {
      errors["file"] = fmt::format("{}: {}", path, f.error());
    } else {
      source = "file";
      got = std::move(*f);
    }
  }
  cancel();
  if (!got.text.empty()) got.text = diag::RedactLogText(got.text);
  // With neither source the section still has OK true; "skipped" and the entries under "errors"
  // tell what happened.
  if (source.empty()) {
    source = "skipped";
    data["skipped"] = true;
  }
  data["source"] = source;
  data["truncated"] = got.truncated;
  data["raw"] = got.text;
  if (!errors.empty()) data["errors"] = errors;
  return {diag::Section{.OK = true, .Data = std::move(data)}, got.text};
}

}  // namespace drovantis::client::diagcmd
