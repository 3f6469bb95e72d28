/*
 * Takes a CPU profile of the running process with gperftools and returns it as a gzipped pprof
 * protobuf. CPUProfile lets the sampler write its own word-based format to an unlinked temporary
 * file, reads that back, has LegacyToPprof translate it and passes the result to Gzip. The
 * translation numbers addresses and strings as it meets them, so samples refer to locations, and
 * locations to mappings, by id. A process-wide mutex admits one run at a time.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gperftools/profiler.h>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/metricsx/pprof.h"

namespace drovantis::metricsx {
namespace {

// ProtoWriter writes the protobuf wire format: just the varint and
// length-delimited forms that profile.proto needs.
class ProtoWriter {
 public:
  // Seven bits go out per byte, lowest first, and the top bit says that more follow: 300 becomes
  // 0xAC 0x02. Zero still takes one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  void Int(int field, uint64_t v) {
    Varint(static_cast<uint64_t>(field) << 3);
    Varint(v);
  }
  void Bytes(int field, std::string_view b) {
    Varint((static_cast<uint64_t>(field) << 3) | 2);
    Varint(b.size());
    buf_.append(b);
  }
  void Packed(int field, const std::vector<uint64_t>& vs) {
    ProtoWriter inner;
    for (uint64_t v : vs) inner.Varint(v);
    Bytes(field, inner.buf_);
  }
  const std::string& Data() const { return buf_; }

 private:
  std::string buf_;
};

// Field numbers of profile.proto.
enum ProfileField {
  kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kStringTable = 6,
  kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12,
};
enum ValueTypeField { kVtType = 1, kVtUnit = 2 };
enum SampleField { kSampleLocation = 1, kSampleValue = 2 };
enum MappingField { kMapId = 1, kMapStart = 2, kMapLimit = 3, kMapOffset = 4, kMapFilename = 5 };
enum LocationField { kLocId = 1, kLocMapping = 2, kLocAddress = 3 };

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// Strings gives each distinct string one index, in order of first use. During a conversion
// samples, count, cpu and nanoseconds get 1 to 4, and the second use of cpu returns 3 again.
class Strings {
 public:
  Strings() { Index(""); }
  uint64_t Index(const std::string& s) {
    auto [it, added] = index_.emplace(s, table_.size());
    if (added) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& Table() const { return table_; }

 private:
  std::map<std::string, uint64_t> index_;
  std::vector<std::string> table_;
};

// ParseMaps reads the executable, file-backed lines of a maps listing;
// the program itself comes first, as pprof takes the first mapping for it.
std::vector<Mapping> ParseMaps(std::string_view text) {
  std::vector<Mapping> maps;
  std::string self;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int path_at = -1;
    // %n is not counted in the result, so path_at is checked apart: it stays -1 if the line ends
    // too early and equals the line's length for an anonymous mapping. Taking the rest of the line
    // keeps spaces in a path.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset, &path_at) < 4) continue;
    if (path_at < 0 || static_cast<size_t>(path_at) >= line.size() || line[path_at] != '/') continue;
    if (std::strchr(perms, 'x') == nullptr) continue;
    Mapping m{start, limit, offset, line.substr(static_cast<size_t>(path_at))};
    // Once the front entry is the program's own, its further mappings are appended like the
    // others. If the link could not be read, self matches no path and the listed order is kept.
    if (!maps.empty() && m.file == self && maps.front().file != self) {
      maps.insert(maps.begin(), m);
    } else {
      maps.push_back(m);
    }
  }
  return maps;
}

// Ids are one-based positions in maps, matching the m + 1 written for each mapping, which leaves 0
// for an address outside them all. The limit is exclusive.
uint64_t MappingOf(const std::vector<Mapping>& maps, uint64_t addr) {
  for (size_t i = 0; i < maps.size(); ++i) {
    if (addr >= maps[i].start && addr < maps[i].limit) return i + 1;
  }
  return 0;
}

std::string ValueType(Strings& s, const std::string& type, const std::string& unit) {
  ProtoWriter w;
  w.Int(kVtType, s.Index(type));
  w.Int(kVtUnit, s.Index(unit));
  return w.Data();
}

std::mutex profiling;

base::Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read profile", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

// The input is machine words: a five-word header, then records of count, depth and that many
// addresses, a trailer record 0, 1, 0, and last the text of the process's memory map. An unknown
// header, a record running past the end or a missing trailer fails the whole conversion.
base::Result<std::string> LegacyToPprof(std::string_view raw, int64_t start_unix_ns, int64_t duration_ns) {
  constexpr size_t kWord = sizeof(uintptr_t);
  size_t nwords = raw.size() / kWord;
  auto word = [&](size_t i) {
    uintptr_t v;
    std::memcpy(&v, raw.data() + i * kWord, kWord);
    return static_cast<uint64_t>(v);
  };
  // Header: 0, 3 (header words), 0 (version), period in µs, 0.
  if (nwords < 5 || word(0) != 0 || word(1) != 3 || word(2) != 0) {
    return base::Failf("cpu profile: unknown profiler output");
  }
  uint64_t period_us = word(3);
  if (period_us == 0) period_us = 10000;

  struct RawSample {
    uint64_t count;
    std::vector<uint64_t> pcs;
  };
  std::vector<RawSample> samples;
  size_t i = 5;
  bool trailer = false;
  while (i + 2 <= nwords) {
    uint64_t count = word(i), depth = word(i + 1);
    // The trailer has the shape of a sample, so it must be tested first, and its third word is
    // read only once it is known to exist.
    if (count == 0 && depth == 1 && i + 2 < nwords && word(i + 2) == 0) {
      i += 3;
      trailer = true;
      break;
    }
    // The loop condition keeps i + 2 within nwords, so the subtraction cannot wrap, whereas adding
    // a huge depth to i could.
    if (depth > nwords - i - 2) return base::Failf("cpu profile: truncated sample");
    RawSample s{count, {}};
    for (uint64_t d = 0; d < depth; ++d) s.pcs.push_back(word(i + 2 + d));
    samples.push_back(std::move(s));
    i += 2 + depth;
  }
  if (!trailer) return base::Failf("cpu profile: no trailer");
  std::vector<Mapping> maps = ParseMaps(raw.substr(i * kWord));

  Strings strings;
  ProtoWriter prof;
  prof.Bytes(kSampleType, ValueType(strings, "samples", "count"));
  prof.Bytes(kSampleType, ValueType(strings, "cpu", "nanoseconds"));

  std::map<uint64_t, uint64_t> location_ids;  // address -> id
  const uint64_t period_ns = period_us * 1000;
  for (const auto& s : samples) {
    std::vector<uint64_t> locs;
    for (size_t d = 0; d < s.pcs.size(); ++d) {
      // Callers' frames hold return addresses; one byte back lands inside
      // the call instruction, where symbolisation wants it.
      uint64_t addr = d == 0 ? s.pcs[d] : s.pcs[d] - 1;
      // An address seen before keeps its id; a new one gets the next, counting from 1 because
      // profile.proto wants ids other than 0.
      auto [it, _] = location_ids.emplace(addr, location_ids.size() + 1);
      locs.push_back(it->second);
    }
    ProtoWriter sw;
    sw.Packed(kSampleLocation, locs);
    // The two values follow the order of the sample types above. With a period of 10000 µs, 3 hits
    // give 3 and 30000000 ns.
    sw.Packed(kSampleValue, {s.count, s.count * period_ns});
    prof.Bytes(kSample, sw.Data());
  }
  for (size_t m = 0; m < maps.size(); ++m) {
    ProtoWriter mw;
    mw.Int(kMapId, m + 1);
    mw.Int(kMapStart, maps[m].start);
    mw.Int(kMapLimit, maps[m].limit);
    mw.Int(kMapOffset, maps[m].offset);
    mw.Int(kMapFilename, strings.Index(maps[m].file));
    prof.Bytes(kMapping, mw.Data());
  }
  std::vector<std::pair<uint64_t, uint64_t>> by_id(location_ids.begin(), location_ids.end());
  std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [addr, id] : by_id) {
    ProtoWriter lw;
    lw.Int(kLocId, id);
    if (uint64_t mid = MappingOf(maps, addr)) lw.Int(kLocMapping, mid);
    lw.Int(kLocAddress, addr);
    prof.Bytes(kLocation, lw.Data());
  }
  prof.Int(kTimeNanos, static_cast<uint64_t>(start_unix_ns));
  prof.Int(kDurationNanos, static_cast<uint64_t>(duration_ns));
  prof.Bytes(kPeriodType, ValueType(strings, "cpu", "nanoseconds"));
  prof.Int(kPeriod, period_ns);
  // The string table is written last: every index is known by then.
  std::string out = prof.Data();
  ProtoWriter st;
  for (const auto& s : strings.Table()) st.Bytes(kStringTable, s);
  return out + st.Data();
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Failf("gzip: init failed");
  }
  std::string out;
  // With room for the worst case, one deflate call with Z_FINISH can complete the stream, so any
  // result but Z_STREAM_END is an error.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Failf("gzip: deflate failed ({})", rc);
  out.resize(written);
  return out;
}

std::chrono::seconds ProfileSeconds(std::string_view param) {
  constexpr int64_t kDefault = 30, kMost = 300;
  // Text that is no number, zero and negatives give 30; 45 stays 45 and 1000 is cut to 300.
  auto v = base::ParseInt(std::string(param));
  if (!v || *v <= 0) return std::chrono::seconds(kDefault);
  return std::chrono::seconds(std::min<int64_t>(*v, kMost));
}

base::Result<std::string> CPUProfile(std::chrono::seconds duration, const std::function<bool()>& stop) {
  // A second caller is turned away at once instead of waiting, and the lock is held until the
  // converted result is ready.
  std::unique_lock lock(profiling, std::try_to_lock);
  if (!lock.owns_lock()) return base::Failf("cpu profile: профилирование уже идёт");

  // The file is unlinked at once and reached through its descriptor, so
  // nothing is left behind whatever becomes of the agent.
  std::string tmpl = "/tmp/drovantis-cpuprofile-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::ErrnoError("cpu profile: temp file", errno));
  unlink(tmpl.c_str());
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{fd};
  // The profiler opens its output by path, and this one still leads to the unlinked file while fd
  // is open.
  const std::string through = fmt::format("/proc/self/fd/{}", fd);

  auto wall_start = std::chrono::system_clock::now();
  auto mono_start = std::chrono::steady_clock::now();
  if (ProfilerStart(through.c_str()) == 0) return base::Failf("cpu profile: профилировщик не запустился");
  bool stopped = false;
  for (auto until = mono_start + duration; std::chrono::steady_clock::now() < until;) {
    // An empty stop means no early end. Otherwise it is asked about every 100 ms, and the last
    // sleep is shortened to end on time.
    if (stop && stop()) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
  // Stopping flushes the samples, trailer and memory map to the file, so it must come before
  // readAll; it also comes before the early return, or sampling would go on.
  ProfilerStop();
  if (stopped) return base::Failf("cpu profile: прерван");
  auto took = std::chrono::steady_clock::now() - mono_start;

  auto raw = readAll(fd);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "cpu profile: "));
  auto proto = LegacyToPprof(
      *raw, std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  if (!proto) return proto;
  return Gzip(*proto);
}

}  // namespace drovantis::metricsx
