// The diagnostic bundle: the report and the large texts it carries as
// members of a gzip-compressed tar, written with libarchive (loaded when
// the first bundle is written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/diag/diag.h"
#include "internal/ondemand/ondemand.h"

namespace drovantis::diag {
namespace {

struct Member {
  std::string name;
  std::string section;  // empty for extra files
  std::string data;
};

// Both separators count, so a key or source name taken from report data cannot add a directory
// level to a member name.
bool pathLike(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// Null is not counted here, so a dump whose value is null still gets its own member.
bool isJSONScalar(const base::Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// rawText is the data's "raw" text, empty when there is none.
std::string rawText(const Section& s) {
  if (!s.Data || !s.Data->is_object()) return "";
  auto it = s.Data->find("raw");
  return it != s.Data->end() && it->is_string() ? it->get<std::string>() : "";
}

// Builds the members in bundle order: system, dumps, logs. A system or logs section without raw
// text still yields a member, with empty data, while a dump that cannot be encoded fails the whole
// call.
base::Result<std::vector<Member>> derivedMembers(const Report& r) {
  std::vector<Member> out;
  if (auto it = r.Sections.find("system"); it != r.Sections.end()) {
    out.push_back({"system.txt", "system", rawText(it->second)});
  }
  if (auto it = r.Sections.find("dumps"); it != r.Sections.end() && it->second.Data && it->second.Data->is_object()) {
    for (const auto& [key, value] : it->second.Data->items()) {  // sorted by key
      // Entries passed over here are not lost, because the section's data is also written in
      // report.json.
      if (key.empty() || pathLike(key) || isJSONScalar(value)) continue;
      auto text = base::EncodeJSON(value);
      if (!text) return base::Fail(base::Wrapf(text.error(), "dumps/{}.json: ", key));
      out.push_back({"dumps/" + key + ".json", "dumps", std::move(*text)});
    }
  }
  if (auto it = r.Sections.find("logs"); it != r.Sections.end()) {
    out.push_back({logsEntryName(it->second), "logs", rawText(it->second)});
  }
  return out;
}

// Strips one "./" and then one "/", so "./a", "/a" and "a" all give "a". Different given names can
// therefore collide, which WriteBundle settles through its set of taken names.
std::string memberName(std::string_view n) {
  if (n.starts_with("./")) n.remove_prefix(2);
  if (n.starts_with("/")) n.remove_prefix(1);
  return std::string(n);
}

// Writer adapts a ByteSink to libarchive's callbacks and keeps its error.
struct Writer {
  // Held by reference: the sink must outlive the archive handle that calls back into this struct.
  const ByteSink& sink;
  std::optional<base::Error> err;

  // The sink takes the whole block or fails, so success reports all n bytes. libarchive learns of
  // a failure through -1 alone; the real error waits in err for archiveError.
  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<Writer*>(self);
    auto st = w->sink(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), n));
    if (!st) {
      w->err = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

// The sink's own error goes first, because it names the cause, where libarchive knows just that
// its callback failed.
base::Error archiveError(const ondemand::Archive& ar, struct archive* a, const Writer& w) {
  if (w.err) return *w.err;
  const char* s = ar.archive_error_string(a);
  return base::Error(s != nullptr ? s : "archive error");
}

// Rounds to the nearest second, halves going to the later one. The correction for a negative
// remainder makes this hold before the epoch too: -1500 ms first gives s = -1 and rem = -500,
// which become -2 and 500, and the result is -1.
int64_t roundedSeconds(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto s = ms / 1000;
  auto rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  return rem >= 500 ? s + 1 : s;
}

base::Status writeMember(const ondemand::Archive& ar, struct archive* a, const Writer& w, const Member& m,
                         int64_t mtime) {
  // The deleter frees the entry on each return path below.
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(ar.archive_entry_new(), ar.archive_entry_free);
  ar.archive_entry_set_pathname(e.get(), m.name.c_str());
  ar.archive_entry_set_filetype(e.get(), AE_IFREG);
  ar.archive_entry_set_perm(e.get(), 0644);
  ar.archive_entry_set_uid(e.get(), 0);
  ar.archive_entry_set_gid(e.get(), 0);
  // The tar header carries the size and precedes the data, so it has to be known before
  // archive_write_header.
  ar.archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
  ar.archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
  if (ar.archive_write_header(a, e.get()) != ARCHIVE_OK) {
    return base::Fail(base::Wrapf(archiveError(ar, a, w), "бандл {}: ", m.name));
  }
  // An empty member is complete with its header. For the others, a short count is an error just
  // like a negative one.
  if (!m.data.empty() && ar.archive_write_data(a, m.data.data(), m.data.size()) != la_ssize_t(m.data.size())) {
    return base::Fail(base::Wrapf(archiveError(ar, a, w), "бандл {}: ", m.name));
  }
  return base::Ok();
}

}  // namespace

std::string logsEntryName(const Section& logs) {
  std::string source;
  if (logs.Data && logs.Data->is_object()) {
    auto it = logs.Data->find("source");
    if (it != logs.Data->end() && it->is_string()) source = it->get<std::string>();
  }
  // A name such as "a/b" is replaced as a whole rather than stripped, unlike the node name in
  // ImpliedName.
  if (source.empty() || source == "skipped" || pathLike(source)) source = "extract";
  return "logs/" + source + ".txt";
}

// Blanks are trimmed before the slashes are dropped, and the time is cut to whole seconds, not
// rounded: node " a/b " at 1700000000.9 gives "diag-ab-1700000000.tar.gz".
std::string ImpliedName(std::string_view node, Time t) {
  std::string name;
  for (char c : base::TrimSpace(node)) {
    if (c != '/' && c != '\\') name.push_back(c);
  }
  if (name.empty()) name = "node";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return fmt::format("diag-{}-{}.tar.gz", name, secs);
}

// Works on the text alone and never looks at the file system. "a/./b/../c" gives "a/c".
std::string cleanPath(std::string_view p) {
  bool rooted = p.starts_with('/');
  std::vector<std::string> parts;
  for (const auto& el : base::Split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../x" stays), while a rooted one drops it ("/../x"
      // gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ResolveOutPath(std::string_view out, std::string_view node, Time t) {
  if (out.ends_with('/') || base::IsDir(std::string(out))) {
    // When out already ends in "/", the join doubles the slash, and cleanPath folds it.
    return cleanPath(std::string(out) + "/" + ImpliedName(node, t));
  }
  return std::string(out);
}

// The order matters: derived members are settled first, then their names go into Files, then
// report.json is encoded with those names in it. Nothing reaches the sink until all member texts
// are ready.
base::Status WriteBundle(const ByteSink& out, Report* r, const ExtraFiles& extra) {
  if (r == nullptr) return base::Failf("бандл: отчёт не задан");
  auto derived = derivedMembers(*r);
  if (!derived) return base::Fail(derived.error());
  // Reserving report.json at the start means an extra file of that name is skipped instead of
  // shadowing the report.
  std::set<std::string> taken = {"report.json"};
  std::vector<Member> members;
  for (auto& m : *derived) {
    if (taken.insert(m.name).second) members.push_back(std::move(m));
  }
  // Clearing first keeps a second call on the same report from listing its members twice.
  for (auto& [name, s] : r->Sections) s.Files.clear();
  // The section is already in the map, since the member was derived from it, so this lookup adds
  // none.
  for (const auto& m : members) r->Sections[m.section].Files.push_back(m.name);
  auto report = ReportJSON(*r, "  ");
  if (!report) return base::Fail(base::Wrapf(report.error(), "report.json: "));
  members.insert(members.begin(), Member{"report.json", "", std::move(*report)});
  for (const auto& [given, data] : extra) {  // sorted by the given name
    std::string name = memberName(given);
    // The first holder of a name wins: derived members beat extra files, and among extra files
    // "./a" sorts before "a" and takes the name.
    if (name.empty() || !taken.insert(name).second) continue;
    members.push_back({name, "", data});
  }

  int64_t mtime = roundedSeconds(r->TS == Time{} ? std::chrono::system_clock::now() : r->TS);
  auto loaded = ondemand::archive();
  if (!loaded) return base::Fail(base::Wrapf(loaded.error(), "бандл: "));
  const ondemand::Archive& ar = **loaded;
  // Declared before the archive handle so that it is destroyed after it: freeing an unclosed
  // archive can still call the write callback.
  Writer w{out, std::nullopt};
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(ar.archive_write_new(), ar.archive_write_free);
  ar.archive_write_add_filter_gzip(a.get());
  // Keeps the time of compression out of the gzip header, so it does not alter the bundle's bytes.
  ar.archive_write_set_options(a.get(), "gzip:!timestamp");
  ar.archive_write_set_format_pax_restricted(a.get());
  // A last block of one byte means the output is not padded up to the full block size.
  ar.archive_write_set_bytes_in_last_block(a.get(), 1);
  if (ar.archive_write_open2(a.get(), &w, nullptr, &Writer::write, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(base::Wrapf(archiveError(ar, a.get(), w), "бандл: "));
  }
  for (const auto& m : members) {
    if (auto st = writeMember(ar, a.get(), w, m, mtime); !st) {
      // The close result is ignored because st already holds the first error.
      ar.archive_write_close(a.get());
      return st;
    }
  }
  // Closing writes the end of the archive and flushes the compressor, so a sink error may first
  // show up here.
  if (ar.archive_write_close(a.get()) != ARCHIVE_OK)
    return base::Fail(base::Wrapf(archiveError(ar, a.get(), w), "бандл: "));
  return base::Ok();
}

base::Status WriteBundleFile(const std::string& path, Report* r, const ExtraFiles& extra) {
  struct stat st {};
  // lstat looks at a link itself, not its target. If it fails, as for a new path, open decides.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Failf("бандл: {}: символическая ссылка, запись отказана", path);
    if (!S_ISREG(st.st_mode)) return base::Failf("бандл: {}: не обычный файл, запись отказана", path);
  }
  // O_NOFOLLOW and the check after opening hold even when the path changes
  // between the look above and the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // O_NOFOLLOW reports a link in the last path element as ELOOP, which gets the same message as
    // the check above.
    if (errno == ELOOP) return base::Failf("бандл: {}: символическая ссылка, запись отказана", path);
    return base::Fail(base::Wrapf(base::ErrnoError("open " + path, errno), "бандл: "));
  }
  // fstat judges the file actually opened, whatever the path names by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("бандл: {}: не обычный файл, запись отказана", path);
  }
  // O_NONBLOCK served the open, which could otherwise wait on a FIFO for a reader; it is cleared
  // before the writing starts.
  int flags = ::fcntl(fd, F_GETFL);
  // Truncation waits until the file is known to be regular, which is why open is not given
  // O_TRUNC.
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // errno is captured before close can overwrite it.
    auto err = base::ErrnoError("truncate " + path, errno);
    ::close(fd);
    return base::Fail(base::Wrapf(err, "бандл: "));
  }
  // write may take part of a block, so the rest is retried: 4 of 10 bytes taken leaves a span of
  // 6. An interrupted call is repeated.
  ByteSink sink = [fd, &path](std::span<const uint8_t> b) -> base::Status {
    while (!b.empty()) {
      ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("write " + path, errno));
      b = b.subspan(size_t(n));
    }
    return base::Ok();
  };
  auto written = WriteBundle(sink, r, extra);
  // Closed before either result is examined, so the descriptor is released on both paths. A write
  // error takes precedence over a close error.
  int closed = ::close(fd);
  if (!written) return base::Fail(base::Wrapf(written.error(), "бандл {}: ", path));
  if (closed != 0) return base::Fail(base::Wrapf(base::ErrnoError("close " + path, errno), "бандл {}: ", path));
  return base::Ok();
}

}  // namespace drovantis::diag
