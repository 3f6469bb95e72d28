/*
 * Keeps tokens in a small KEY=VALUE file under a user's home, and lets a thread take on a local
 * peer's file access rights for a while. CallerRights saves the thread's file-system ids and
 * groups, switches them, and puts them back when destroyed, so it must be taken and destroyed on
 * the same thread. The file functions do not take it themselves; a caller that wants the peer's
 * rights holds it around them. Reading and writing both go through patPath, which creates the
 * directory, and load the whole file into a map; writing then changes one entry and renames a new
 * file into place.
 */
#include "internal/api/local/pat.h"

#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/mutex.h"
#include "internal/base/utf8.h"

namespace drovantis::api {

namespace {

// The raw system call changes the calling thread alone; the library's
// setgroups would change every thread of the agent.
bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// The first call only asks for the count. A failure and a thread without groups both come back as
// an empty list.
std::vector<gid_t> threadGroups() {
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return {};
  std::vector<gid_t> out(static_cast<size_t>(n));
  n = ::getgroups(n, out.data());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// setfsuid returns the previous id whether or not it changes anything, and -1 is no valid id, so
// this call only reads the current one. The group version below works the same way.
uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t currentFsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The first byte's high bits tell the length, and each later byte carries six bits: U+0416
    // becomes 0xD0 0x96.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// upper maps every rune to its upper case (one rune to one rune); an
// invalid byte becomes U+FFFD.
std::string upper(std::string_view s) {
  // Created on the first call and kept for the life of the process. Naming the locale here makes
  // the mapping independent of the one the process runs in; if it cannot be created, runes beyond
  // ASCII keep their case.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    auto d = base::DecodeRune(s);
    char32_t r = d.rune;
    if (d.valid && utf8 != nullptr) r = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), utf8));
    appendUTF8(out, r);
    // The step is the width read from the input, as the upper-case rune may take a different
    // number of bytes.
    s.remove_prefix(d.width);
  }
  return out;
}

base::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("open {}", path), errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError(fmt::format("read {}", path), e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// mkdirAll creates the missing directories of path with mode (less the
// umask), leaving existing ones as they are.
base::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", path), ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents are made first, by recursion that ends at a directory that exists, at the root, or at
  // a relative name without a slash. With only /home/u present, /home/u/.config/drovantis makes
  // .config and then drovantis.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST is no error: another thread or process may have made the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", path), errno));
  }
  return base::Ok();
}

std::string joinPath(const std::string& a, std::string_view b) {
  if (!a.empty() && a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

}  // namespace

// ---- the caller's rights ----

base::Result<std::unique_ptr<CallerRights>> CallerRights::Take(const PeerCred& peer) {
  // This test has to come first, since an unknown peer's Uid is 0 and would pass for root below.
  if (!peer.Known) return base::Failf("pat: неизвестен вызывающий пользователь");
  std::unique_ptr<CallerRights> g(new CallerRights());
  g->prevUid_ = currentFsuid();
  g->prevGid_ = currentFsgid();
  // Here switched_ stays false, so the destructor changes nothing, and the thread keeps its
  // supplementary groups as well.
  if (peer.Uid == 0 || (peer.Uid == g->prevUid_ && peer.Gid == g->prevGid_)) return g;
  // Set before the first change, so that each early return below undoes through the destructor
  // whatever was done by then.
  g->switched_ = true;
  // Groups first: once the user is no longer root they cannot change.
  g->prevGroups_ = threadGroups();
  if (!setThreadGroups(callerGroups(peer.Uid, peer.Gid))) {
    return base::Failf("pat: не удалось взять права пользователя {}", peer.Uid);
  }
  // Set only after success; otherwise the destructor would reset groups that were never changed.
  g->groupsSwitched_ = true;
  ::setfsgid(peer.Gid);
  // setfsgid does not report failure, so the id is read back to see whether the switch took hold.
  // The user is checked the same way.
  bool ok = currentFsgid() == peer.Gid;
  if (ok) {
    ::setfsuid(peer.Uid);
    ok = currentFsuid() == peer.Uid;
  }
  if (!ok) return base::Failf("pat: не удалось взять права пользователя {}", peer.Uid);  // g restores
  return g;
}

// Only the thread that called Take can undo the switch, since these ids and groups are set for the
// calling thread alone.
CallerRights::~CallerRights() {
  if (!switched_) return;
  ::setfsuid(prevUid_);
  ::setfsgid(prevGid_);
  if (groupsSwitched_) setThreadGroups(prevGroups_);
}

std::vector<gid_t> callerGroups(uid_t uid, gid_t gid) {
  // The C library's user and group lookups keep state of their own that two
  // request workers must not share at once.
  static base::Mutex lookupMu;
  base::MutexLock lk(lookupMu);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small. It doubles from 16 KiB up to 4 MiB, after which the user
  // counts as not found. The strings in pw point into buf, so buf must stay alive and unchanged
  // until getgrouplist has used the name.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return {gid};
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    // When the array is too small the call fails and sets n to the size needed: a user in 40
    // groups fails with 32 entries and succeeds on the second round with 40.
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // If n did not grow, another round would fail the same way, so the loop ends with the primary
    // group alone.
    if (n <= static_cast<int>(groups.size())) return {gid};
    groups.resize(static_cast<size_t>(n));
  }
}

bool homeBelongsTo(const std::string& home, const PeerCred& peer) {
  if (!peer.Known || home.empty()) return false;
  if (peer.Uid == 0) return true;
  struct stat st {};
  // stat follows symbolic links, so a linked home is judged by the directory it leads to. A home
  // that cannot be examined does not belong to the peer.
  return ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == peer.Uid;
}

// ---- the file ----

std::string patKey(const std::string& cluster) {
  if (cluster.empty()) return "DROVANTIS_PAT_DEFAULT";
  // The cluster "prod-1" is stored under DROVANTIS_PAT_PROD-1; names that differ only in letter
  // case share one entry.
  return "DROVANTIS_PAT_" + upper(cluster);
}

std::map<std::string, std::string> config_LoadFile(const std::string& path) {
  std::map<std::string, std::string> out;
  auto data = readWhole(path);
  // An unreadable file gives an empty map just as a missing one does; the caller cannot tell them
  // apart.
  if (!data) return out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a further line feed, nl is npos and substr takes everything left, so the last line
    // needs no line feed.
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may contain more of them: "A = x=y" gives the key
    // "A" and the value "x=y". When a key is repeated, the last line wins.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(trimSpace(line.substr(0, eq)))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  return out;
}

std::pair<int64_t, int64_t> homeOwner(const std::string& home) {
  struct stat st {};
  // The ids are widened to 64 bits so that -1 cannot be mistaken for a real, unsigned 32-bit id.
  if (home.empty() || ::stat(home.c_str(), &st) != 0) return {-1, -1};
  return {st.st_uid, st.st_gid};
}

void chownTo(const std::string& home, const std::string& path) {
  auto [uid, gid] = homeOwner(home);
  if (uid < 0) return;
  struct stat st {};
  // lstat and lchown act on the path itself: if it is a symbolic link, the link changes owner and
  // its target does not.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (static_cast<int64_t>(st.st_uid) == uid && static_cast<int64_t>(st.st_gid) == gid) return;
  int r;
  do {
    r = ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  } while (r != 0 && errno == EINTR);
}

base::Result<std::string> patPath(const std::string& home) {
  if (home.empty()) return base::Failf("pat: нет HOME");
  std::string config = joinPath(home, ".config");
  std::string dir = joinPath(config, "drovantis");
  if (auto st = mkdirAll(dir, 0700); !st) return base::Fail(base::Wrapf(st.error(), "pat: mkdir: "));
  // New directories belong to the thread's current file-system user, which need not be the home's
  // owner. Both levels are handed over, whether they were created just now or existed before.
  chownTo(home, config);
  chownTo(home, dir);
  return joinPath(dir, "pat");
}

std::string ReadPAT(const std::string& home, const std::string& cluster) {
  auto path = patPath(home);
  // No usable directory, no file and no such key all read as empty text.
  if (!path) return "";
  auto entries = config_LoadFile(*path);
  auto it = entries.find(patKey(cluster));
  return it == entries.end() ? std::string() : it->second;
}

// WritePATFile replaces the file through a temporary one in the same
// directory, so that a crash leaves either the old or the new tokens.
base::Status WritePATFile(const std::string& cluster, const std::string& token, const std::string& home) {
  auto path = patPath(home);
  if (!path) return base::Fail(path.error());
  auto entries = config_LoadFile(*path);
  entries[patKey(cluster)] = token;
  std::string text;
  // The text is rebuilt from the map, so entries come out in key order and comment lines are not
  // carried over.
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";

  struct stat old {};
  // Only a regular file passes its mode and owner on. A symbolic link does not count, and the
  // rename below replaces the link itself.
  bool existed = ::lstat(path->c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmpl = *path + ".tmp-XXXXXX";
  // mkostemp writes the name it chose over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("open {}", *path), errno));
  std::string tmp(name.data());
  // err is passed by value, so errno is read before close and unlink can change it. Use this only
  // while fd is open.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(fmt::format("{} {}", op, *path), err));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file with missing contents.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (existed) {
    // An existing file keeps its mode and owner.
    ::fchmod(fd, old.st_mode & 07777);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Not ours to give away; the owner is settled by chownTo below.
    }
  }
  // fail is not used from here on, because it would close fd again: Linux releases the descriptor
  // even when close reports an error, and another thread may already have been given the same
  // number.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(fmt::format("close {}", *path), e));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(fmt::format("rename {}", *path), e));
  }
  chownTo(home, *path);
  return base::Ok();
}

}  // namespace drovantis::api
