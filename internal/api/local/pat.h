// The per-user personal access token file ~/.config/drovantis/pat, and the
// guard that lets file operations run with the local caller's rights.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "internal/api/local/local_server.h"
#include "internal/base/error.h"

namespace drovantis::api {

// CallerRights switches this thread's file-system user and group, and its
// supplementary groups, to the local caller's until destroyed: the
// caller's groups are those the group database gives the caller's user,
// never the agent's own.  A root caller keeps the agent's own rights.
// Taking fails when the caller is unknown or the switch does not hold;
// token files are then not touched at all.
class CallerRights {
 public:
  static base::Result<std::unique_ptr<CallerRights>> Take(const PeerCred& peer);
  ~CallerRights();
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

 private:
  CallerRights() = default;
  bool switched_ = false;
  bool groupsSwitched_ = false;
  uid_t prevUid_ = 0;
  gid_t prevGid_ = 0;
  std::vector<gid_t> prevGroups_;
};

// callerGroups gives the supplementary groups of uid's user with gid
// among them; just gid when the user is not in the database.
std::vector<gid_t> callerGroups(uid_t uid, gid_t gid);

// homeBelongsTo tells whether home may be used for peer's token file: it
// is owned by peer's user, or peer is root.
bool homeBelongsTo(const std::string& home, const PeerCred& peer);

// The key a cluster's token is stored under.
std::string patKey(const std::string& cluster);

// ReadPAT gives the token stored for cluster, or empty text.
std::string ReadPAT(const std::string& home, const std::string& cluster);
// WritePATFile stores token for cluster, keeping the file's other keys.
base::Status WritePATFile(const std::string& cluster, const std::string& token, const std::string& home);
// patPath creates the token directory and gives the file's path.
base::Result<std::string> patPath(const std::string& home);
// homeOwner gives home's user and group ids, both -1 when it cannot be
// examined.
std::pair<int64_t, int64_t> homeOwner(const std::string& home);
// chownTo gives path to home's owner; failures are ignored.
void chownTo(const std::string& home, const std::string& path);
// config_LoadFile reads KEY=VALUE lines; a missing file has no entries.
std::map<std::string, std::string> config_LoadFile(const std::string& path);

}  // namespace drovantis::api
