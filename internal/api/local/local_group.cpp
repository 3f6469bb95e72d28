#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/api/local/local_server.h"
#include "internal/base/command.h"

namespace drovantis::api {

namespace {

// lookupGroup gives the group's id, or nullopt when the database has no such
// group (with the reason when the lookup itself failed).
std::optional<gid_t> lookupGroup(const std::string& name, int* err) {
  std::vector<char> buf(16384);
  for (;;) {
    group g{};
    group* out = nullptr;
    int r = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out);
    if (r == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    *err = r;
    if (r != 0 || out == nullptr) return std::nullopt;
    return out->gr_gid;
  }
}

void createGroup(const std::string& name) {
  auto& runner = base::DefaultRunner();
  if (!base::LookPath("groupadd").empty()) {
    (void)runner.Run("groupadd", {"-f", name});
  } else {
    (void)runner.Run("addgroup", {"-S", name});
  }
}

}  // namespace

base::Status ensureSocketGroup(const std::string& path) {
  if (socketMode() == 0666) return base::Ok();  // macOS: no group
  const std::string name = kSocketGroup;
  int err = 0;
  auto gid = lookupGroup(name, &err);
  if (!gid) {
    if (::geteuid() != 0) return base::Ok();
    // Another tool may hold the group database's lock for a moment (groupadd
    // then fails with "cannot lock"); a few tries keep that from ending the
    // agent's start.
    for (int attempt = 0; attempt < 10 && !gid; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      createGroup(name);
      gid = lookupGroup(name, &err);
    }
    if (!gid) {
      base::Error cause = err != 0 ? base::ErrnoError("group", err) : base::Errorf("group: unknown group {}", name);
      return base::Fail(base::Wrapf(cause, "local: группа {}: ", name));
    }
  }
  if (::geteuid() != 0) return base::Ok();
  int r;
  do {
    r = ::lchown(path.c_str(), static_cast<uid_t>(-1), *gid);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return base::Fail(base::Wrapf(base::ErrnoError(fmt::format("chown {}", path), errno), "local: chown {}: ", path));
  }
  return base::Ok();
}

}  // namespace drovantis::api
