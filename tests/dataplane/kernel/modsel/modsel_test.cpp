// Module selection against the in-process stand-in (the table of module
// answers) and against the real kernel in a namespace of the test's own.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/dataplane/kernel/modsel/modsel.h"
#include "internal/dataplane/kernel/netlink/netlink.h"
#include "internal/logx/logx.h"
#include "tests/support/kmodsim/tests/standin_fixture.h"

namespace drovantis::modsel {
namespace {

using kmodsim::Module;
using kmodsim::ModuleSpec;
using kmodtest::Standin;

// Gathers log output under a lock. Tests read text directly, after the logger has been set up
// again without this writer.
class LogCapture : public logx::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    text.append(d);
    return d.size();
  }
  std::mutex mu;
  std::string text;
};

// Works on its own copy of the spec, so several variants can start from the same module. f is a
// plain function pointer and takes lambdas without captures only.
ModuleSpec with(ModuleSpec m, void (*f)(ModuleSpec&)) {
  f(m);
  return m;
}

// One entry per device write, in order and with repeats, so the list shows which modules were
// probed and how far each probe got.
std::vector<std::string> setModules(const Standin& s) {
  std::vector<std::string> out;
  for (const auto& r : s.model.Sets()) out.push_back(r.module);
  return out;
}

TEST(Resolve, TableAgainstTheStandin) {
  ModuleSpec legacyDv = with(Module("amneziadv"), [](ModuleSpec& m) { m.legacy = true; });
  ModuleSpec legacyAw = with(Module("amneziawg"), [](ModuleSpec& m) { m.legacy = true; });
  ModuleSpec silentDv = with(Module("amneziadv"), [](ModuleSpec& m) { m.bfdSilent = true; });
  struct Case {
    const char* name;
    std::vector<ModuleSpec> modules;
    std::string want;
    Result dv, aw;
    bool dvBFD;
    // For example, an old amneziadv next to a good amneziawg gives one amneziadv entry and then
    // two for amneziawg.
    std::vector<std::string> probed;  // modules that got a SET_DEVICE, in order
  };
  std::vector<Case> cases = {
      {"neither family", {}, "userspace", Result::Absent, Result::Absent, false, {}},
      {"amneziadv OK: amneziawg not probed",
       {Module("amneziadv"), Module("amneziawg")},
       "amneziadv", Result::OK, Result::OK, true, {"amneziadv", "amneziadv"}},
      {"amneziadv incompatible, amneziawg OK",
       {legacyDv, Module("amneziawg")},
       "amneziawg", Result::Incompatible, Result::OK, false, {"amneziadv", "amneziawg", "amneziawg"}},
      {"only amneziawg, and incompatible", {legacyAw}, "userspace", Result::Absent, Result::Incompatible, false,
       {"amneziawg"}},
      {"BFD never reported: still OK", {silentDv}, "amneziadv", Result::OK, Result::Absent, false,
       {"amneziadv", "amneziadv"}},
  };
  for (const auto& c : cases) {
    // Results are cached for the whole process, so without this a row would see the answers of the
    // row before.
    ResetCacheForTest();
    Standin s(c.modules);
    s.model.SetCheckPorts(false);  // the busy-port test may hold the probe port meanwhile
    EXPECT_EQ(Resolve("auto"), c.want) << c.name;
    // Must come before the direct checks below, since those can probe a module that "auto" passed
    // over and add writes.
    EXPECT_EQ(setModules(s), c.probed) << c.name;
    EXPECT_TRUE(s.model.Links().empty()) << c.name;  // no probe interface left
    EXPECT_EQ(Check("amneziadv").Res, c.dv) << c.name;
    // Asked directly, a module that "auto" passed over is probed now.
    EXPECT_EQ(Check("amneziawg").Res, c.aw) << c.name;
    // Whether BFD works says something only for a module that passed, so the other rows skip it.
    if (c.dv == Result::OK) {
      EXPECT_EQ(Check("amneziadv").BFD, c.dvBFD) << c.name;
    }
  }
  ResetCacheForTest();
}

// Looks at the two writes of a single probe in detail, then checks that the result is kept.
TEST(Resolve, ProbeConfigurationAndCache) {
  ResetCacheForTest();
  Standin s({Module("amneziawg")});
  s.model.SetCheckPorts(false);
  EXPECT_EQ(Resolve("auto"), "amneziawg");
  auto sets = s.model.Sets();
  // amneziawg refuses send-probe: OK without BFD.
  ASSERT_EQ(sets.size(), 2u);
  // The refused BFD request does not make the module incompatible; it just leaves the BFD mark
  // false in the result below.
  EXPECT_EQ(sets[1].err, EINVAL);
  EXPECT_TRUE(sets[1].peers[0].sendProbe);
  const auto& r = sets[0];
  EXPECT_EQ(r.ifname, "dvprobe-aw");
  EXPECT_EQ(r.port, kProbePort);
  // Unlike ApplyConfig, the probe replaces the whole peer list, and its one peer is created with
  // flag 2.
  EXPECT_TRUE(r.replacePeers);
  EXPECT_TRUE(r.privateKey);
  EXPECT_TRUE(r.hpk);
  EXPECT_EQ(r.obfs.size(), 11u);
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(r.peers[0].keepalive, 25);
  EXPECT_EQ(r.peers[0].allowed, std::vector<std::string>{"10.99.0.2/32"});
  EXPECT_EQ(r.peers[0].flags, 2u);
  EXPECT_EQ(Check("amneziawg"), (Compat{Result::OK, "", false}));

  // A second resolution probes nothing and agrees.
  EXPECT_EQ(Resolve("auto"), "amneziawg");
  // Still the two writes of the first call, so the second was answered from the cache.
  EXPECT_EQ(s.model.Sets().size(), 2u);
  ResetCacheForTest();
}

// Only the exact word "auto" leads to a probe. "kernel" becomes amneziawg, and the others come
// back as given, even "Auto" and the empty string, although no module is present.
TEST(Resolve, FixedKinds) {
  ResetCacheForTest();
  Standin s({});
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"kernel", "amneziawg"},
                                                                          {"Auto", "Auto"},
                                                                          {"userspace", "userspace"},
                                                                          {"amneziadv", "amneziadv"},
                                                                          {"", ""}}) {
    EXPECT_EQ(Resolve(in), out) << in;
  }
  EXPECT_TRUE(s.model.Sets().empty());
}

TEST(Resolve, LeftoverProbeInterfaceMakesTheModuleAbsent) {
  ResetCacheForTest();
  Standin s({Module("amneziadv")});
  s.model.SetCheckPorts(false);
  auto c = netlink::OpenWith(netlink::kStandinLinkFamily);
  ASSERT_TRUE(c);
  std::vector<uint8_t> attrs;
  // The attribute carries the name as a C string: the 11 characters of dvprobe-adv and a closing
  // zero byte.
  netlink::putAttrBuf(attrs, 0, netlink::STANDIN_A_IFNAME, std::vector<uint8_t>{'d', 'v', 'p', 'r', 'o', 'b', 'e', '-',
                                                                                  'a', 'd', 'v', 0});
  netlink::putAttrBuf(attrs, 0, netlink::STANDIN_A_KIND,
                      std::vector<uint8_t>{'a', 'm', 'n', 'e', 'z', 'i', 'a', 'd', 'v', 0});
  ASSERT_TRUE((*c)->Exec(netlink::STANDIN_CMD_LINK_ADD, attrs));
  // Absent and not incompatible: the module was never configured, as the empty list of writes
  // below confirms.
  EXPECT_EQ(Check("amneziadv").Res, Result::Absent);
  // Not ours: it stays.
  EXPECT_EQ(s.model.Links(), std::vector<std::string>{"dvprobe-adv"});
  EXPECT_TRUE(s.model.Sets().empty());
  ResetCacheForTest();
}

TEST(Resolve, BusyProbePortIsLoggedAsSuch) {
  ResetCacheForTest();
  Standin s({Module("amneziawg")});
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(kProbePort);
  // Another process on the port would make the outcome say nothing about this code, so the test is
  // skipped, not failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    GTEST_SKIP() << "probe port taken by someone else";
  }
  auto cap = std::make_shared<LogCapture>();
  logx::Init({.Level = "info", .Output = cap});
  EXPECT_EQ(Check("amneziawg").Res, Result::Incompatible);
  // The capture is detached before its text is read, and before an assertion can end the test.
  logx::Init({.Level = "info"});
  ::close(fd);
  EXPECT_NE(cap->text.find("modsel: проба модуля amneziawg: пробный порт 51830 занят"), std::string::npos)
      << cap->text;
  EXPECT_NE(cap->text.find("address already in use"), std::string::npos);
  // The probe interface is removed after a failed probe as well.
  EXPECT_TRUE(s.model.Links().empty());
  ResetCacheForTest();
}

TEST(Resolve, ConcurrentAutoProbesOnce) {
  ResetCacheForTest();
  Standin s({Module("amneziadv")});
  s.model.SetCheckPorts(false);
  std::vector<std::future<std::string>> fs;
  // std::launch::async forces real threads; with the default policy the calls might be deferred
  // and run one after another inside get().
  for (int i = 0; i < 4; ++i) fs.push_back(std::async(std::launch::async, [] { return Resolve("auto"); }));
  for (auto& f : fs) EXPECT_EQ(f.get(), "amneziadv");
  // Four separate probes would have made eight writes.
  EXPECT_EQ(s.model.Sets().size(), 2u);  // one probe: configuration and BFD request
  ResetCacheForTest();
}

// In a network namespace of its own, so a probe could never touch the
// host's interfaces.
template <class F>
auto inFreshNetns(F f) -> decltype(f()) {
  // The task passes f's result through the future, and the extra thread keeps the namespace change
  // away from the caller.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    task();
  });
  t.join();
  return fut.get();
}

TEST(RealKernel, AutoFallsBackToUserspaceAndLeavesNoProbeInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
  ResetCacheForTest();
  auto [kind, links] = inFreshNetns([] {
    std::string k = Resolve("auto");
    base::ExecRunner r;
    auto out = r.Run("ip", {"-o", "link", "show"});
    return std::pair{k, out ? out->out : std::string("ip failed")};
  });
  // Another answer means that this kernel has a usable module, and then the expectations below do
  // not apply.
  if (kind != "userspace") GTEST_SKIP() << "this machine has a module: " << kind;
  EXPECT_EQ(links.find("dvprobe"), std::string::npos) << links;
  // The loopback device proves that the listing is real, so the missing probe interface above
  // means something.
  EXPECT_NE(links.find("lo"), std::string::npos) << links;
  // Resolving "auto" to userspace has already tried this module, so this reads the cached result
  // and does not probe in the host's namespace.
  EXPECT_EQ(Check("amneziadv"), (Compat{Result::Absent, ModuleVersion("amneziadv"), false}));
  EXPECT_FALSE(HasKernelFamily("amneziawg"));
  // nlctrl is generic netlink's own controller, so finding it shows that the lookup works and that
  // the missing amneziawg is a true answer.
  EXPECT_TRUE(HasKernelFamily("nlctrl"));
  ResetCacheForTest();
}

}  // namespace
}  // namespace drovantis::modsel
