// Token files of two real users, each talking to the agent's socket as
// itself.  Needs root to make the users and to switch to them.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "internal/api/local/handler.h"
#include "internal/api/local/pat.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "tests/api/local/local_support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::api {
namespace {

using base::Json;
using testing::Serving;
using testing::TempDir;
using testsupport::FakeHub;
using testsupport::Reply;
namespace v1 = ::drovantis::v1;

// The ids stay 0, which is root, until SetUp copies them from the password database. socketGid is
// filled in last, once the server is running.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t socketGid = 0;  // the socket's group, which lets it connect
  std::string home;
};

// askAs sends one request line from a child process running as u and
// gives the answer line.  The child uses plain system calls only.
std::string askAs(const TestUser& u, const std::string& sock, const Json& request) {
  // The address and the request line are built before the fork, so the child has nothing left to
  // allocate. The zeroed struct and the copy of at most size minus one bytes keep sun_path
  // terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  const std::string line = request.dump() + "\n";
  int out[2];
  if (::pipe(out) != 0) return "<pipe>";
  // After a fork the child has only the calling thread, and a lock held by any other thread would
  // stay locked for good. That is why it makes bare system calls and leaves through _exit. The 20
  // second alarm ends a child whose server never answers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(20);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The single-entry list also drops root's supplementary groups, leaving the socket's
    // group as the only extra one.
    if (::setgroups(1, &u.socketGid) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    char buf[4096];
    size_t n = 0;
    // A stream socket may deliver the line in pieces, so the loop reads on until a newline, end of
    // file, an error or a full buffer. An answer is therefore cut at 4096 bytes.
    while (n < sizeof(buf)) {
      ssize_t r = ::read(fd, buf + n, sizeof(buf) - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
      if (std::memchr(buf, '\n', n) != nullptr) break;
    }
    if (::write(out[1], buf, n) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  // The parent has closed its own write end, otherwise this loop would never see end of file.
  // Reading comes before waitpid so that the child can't be stuck writing while the parent waits
  // for it.
  for (ssize_t r; (r = ::read(out[0], buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(r));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status is shown. A failed connect exits with 3 and reads as 768 (3 * 256), while
  // a child ended by the alarm reads as 14.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("<child status {}>", status);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// The defaulted comparison covers all three fields, so one EXPECT_EQ checks user, group and mode
// together.
struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
// std::oct sticks to the stream, so it is set back to decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
// lstat looks at a link itself instead of its target. A missing path gives 0:0 with mode 0, which
// matches none of the expected owners because their modes are not 0.
Owner ownerOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// One handler serves clusters a and b to two fresh system users, with a separate fake hub behind
// each cluster. A token that strays to the wrong user or cluster therefore shows up in a hub's
// recorded requests.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but still runs TearDown, which copes with an empty
    // made_ and a null serving_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (int i = 0; i < 2; i++) {
      TestUser u;
      // The process id keeps parallel runs apart: process 4321 makes lsk4321u0 and lsk4321u1.
      u.name = fmt::format("lsk{}u{}", ::getpid(), i);
      u.home = dirs_.Sub(u.name);
      auto r = base::DefaultRunner().Run("useradd", {"-M", "-d", u.home, "-s", "/usr/sbin/nologin", u.name});
      ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
      // Recorded as soon as useradd succeeds, so TearDown removes the account even if a later
      // assertion ends SetUp.
      made_.push_back(u.name);
      // getpwnam returns a shared static record that a later lookup may overwrite, so the ids are
      // copied out at once.
      const passwd* pw = ::getpwnam(u.name.c_str());
      ASSERT_NE(pw, nullptr);
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
      ASSERT_EQ(::mkdir(u.home.c_str(), 0700), 0);
      // The directory was made by root and has to be handed over, since auth_set refuses a home
      // the caller does not own.
      ASSERT_EQ(::chown(u.home.c_str(), u.uid, u.gid), 0);
      users_.push_back(u);
    }
    for (auto* hub : {&hubA_, &hubB_}) {
      auto h = FakeHub::Start();
      ASSERT_TRUE(h);
      *hub = std::move(*h);
    }
    auto id = pki::Generate("node");
    ASSERT_TRUE(id);
    handler_ = NewLocalHandlerDefault({{"a", "spoke"}, {"b", "spoke"}}, nullptr, "");
    // Both clients use the same node identity; each is pinned to its own hub.
    handler_->SetClientFor("a", *DialPinned(hubA_->Addr(), hubA_->Pin(), *id));
    handler_->SetClientFor("b", *DialPinned(hubB_->Addr(), hubB_->Pin(), *id));
    srv_.path = dirs_.Sub("agent.sock");
    srv_.handler = handler_;
    serving_ = std::make_unique<Serving>(srv_);
    const group* g = ::getgrnam(kSocketGroup);
    ASSERT_NE(g, nullptr);
    for (auto& u : users_) u.socketGid = g->gr_gid;
    for (auto* hub : {hubA_.get(), hubB_.get()}) {
      // This name comes back in the auth_set answers, which is why the test expects "user" there
      // and not the account name.
      v1::AuthValidateResponse ok;
      ok.set_valid(true);
      ok.set_name("user");
      hub->Answer("AuthValidate", Reply::With(ok));
    }
  }
  void TearDown() override {
    // The server stops before its users disappear from the system.
    serving_.reset();
    for (const auto& n : made_) (void)base::DefaultRunner().Run("userdel", {n});
  }

  std::string ask(int user, const Json& req) { return askAs(users_[user], srv_.path, req); }
  // Gives one entry for each forwarded request in recorded order, with an empty string where the
  // request carried no token.
  static std::vector<std::string> pats(const FakeHub& hub) {
    std::vector<std::string> out;
    for (const auto& r : hub.Requests("ForwardAdmin")) out.push_back(r.As<v1::AdminForwardRequest>().pat());
    return out;
  }
  static std::vector<std::string> validated(const FakeHub& hub) {
    std::vector<std::string> out;
    for (const auto& r : hub.Requests("AuthValidate")) out.push_back(r.As<v1::AuthValidateRequest>().token());
    return out;
  }

  TempDir dirs_;
  std::vector<std::string> made_;
  std::vector<TestUser> users_;
  std::unique_ptr<FakeHub> hubA_, hubB_;
  std::shared_ptr<LocalHandlerImpl> handler_;
  LocalServer srv_;
  // Declared last, so it is destroyed before the srv_ it was built from.
  std::unique_ptr<Serving> serving_;
};

TEST_F(TwoUsers, EachTokenStaysWithItsUserAndCluster) {
  const TestUser& u0 = users_[0];
  const TestUser& u1 = users_[1];
  const std::string ok = R"({"id":1,"result":{"name":"user","ok":true},"error":""})";
  EXPECT_EQ(ask(0, Json{{"id", 1}, {"method", "auth_set"}, {"params", {{"pat", "tok-0"}, {"__cluster", "a"}, {"home", u0.home}}}}), ok);
  EXPECT_EQ(ask(1, Json{{"id", 1}, {"method", "auth_set"}, {"params", {{"pat", "tok-1"}, {"__cluster", "b"}, {"home", u1.home}}}}), ok);
  // Writing into the other user's home is refused.
  EXPECT_EQ(ask(1, Json{{"id", 2}, {"method", "auth_set"}, {"params", {{"pat", "tok-x"}, {"__cluster", "a"}, {"home", u0.home}}}}),
            fmt::format(R"({{"id":2,"result":null,"error":"pat: каталог \"{}\" не принадлежит вызывающему пользователю"}})",
                        u0.home));

  for (const TestUser* u : {&u0, &u1}) {
    // Directories and file must belong to the user and be closed to others, although the agent
    // that handles the request runs as root.
    EXPECT_EQ(ownerOf(u->home + "/.config"), (Owner{u->uid, u->gid, 0700})) << u->name;
    EXPECT_EQ(ownerOf(u->home + "/.config/drovantis"), (Owner{u->uid, u->gid, 0700})) << u->name;
    EXPECT_EQ(ownerOf(u->home + "/.config/drovantis/pat"), (Owner{u->uid, u->gid, 0600})) << u->name;
  }
  // The cluster name ends up upper-cased in the key, a giving DROVANTIS_PAT_A. The refused tok-x
  // has left no trace.
  EXPECT_EQ(*base::ReadFile(u0.home + "/.config/drovantis/pat"), "DROVANTIS_PAT_A=tok-0\n");
  EXPECT_EQ(*base::ReadFile(u1.home + "/.config/drovantis/pat"), "DROVANTIS_PAT_B=tok-1\n");

  auto forward = [&](int user, const std::string& cluster, const std::string& home) {
    return ask(user, Json{{"id", 3},
                          {"method", "forward_admin"},
                          {"params", {{"method", "ListNodes"}, {"__cluster", cluster}, {"home", home}}}});
  };
  // The answer is the same with or without a token, so only the hubs' records at the end tell the
  // cases apart.
  const std::string forwarded = R"({"id":3,"result":{"result":null},"error":""})";
  EXPECT_EQ(forward(1, "a", u0.home), forwarded);  // someone else's home: no token
  EXPECT_EQ(forward(0, "a", u0.home), forwarded);
  EXPECT_EQ(forward(1, "b", u1.home), forwarded);
  // The file is read with the caller's rights: one the caller may not read
  // gives no token even in the caller's own home.
  const std::string f0 = u0.home + "/.config/drovantis/pat";
  // With mode 0600 and root as owner, user 0 can no longer read the file although the home is
  // still theirs.
  ASSERT_EQ(::chown(f0.c_str(), 0, 0), 0);
  EXPECT_EQ(forward(0, "a", u0.home), forwarded);
  ASSERT_EQ(::chown(f0.c_str(), u0.uid, u0.gid), 0);

  // In call order: user 1 pointing at user 0's home, user 0 with a readable file, user 0 with the
  // file owned by root.
  EXPECT_EQ(pats(*hubA_), (std::vector<std::string>{"", "tok-0", ""}));
  EXPECT_EQ(pats(*hubB_), (std::vector<std::string>{"tok-1"}));
  // tok-x is listed although its write was refused, so the hub validates a token before the home's
  // owner decides the outcome.
  EXPECT_EQ(validated(*hubA_), (std::vector<std::string>{"tok-0", "tok-x"}));
  EXPECT_EQ(validated(*hubB_), (std::vector<std::string>{"tok-1"}));
}

}  // namespace
}  // namespace drovantis::api
