/*
 * Installs, enables, disables and removes the daemon as a systemd service or, on macOS, a launchd
 * one. CmdService parses the subcommand and its flags and calls one function for it; those take
 * paths, platform and command runner from a ServiceEnv, normally built by DefaultServiceEnv.
 * Install writes a config and a unit file and then starts the service through systemctl or
 * launchctl. Steps that must succeed end the process through logx::Fatalf, while clean-up steps
 * ignore their result. The text builders depend only on their arguments and write nothing
 * themselves.
 */
#include "cmd/drovantis-agent/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "cmd/drovantis-agent/flagset.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::agentcmd {

namespace {

// The unit file name, the systemd unit name, and the launchd label and target are all formed from
// this name. They must agree, or the tools would address a service other than the one installed.
constexpr const char* kServiceName = "drovantis-agent";
constexpr const char* kServiceDesc = "drovantis-agent (userspace-спок-демон)";
// The same path as kDefaultSocket in agent.h. The default config writes this one out, so the two
// should change together.
constexpr const char* kDefaultSocket = "/var/run/drovantisd.sock";

std::string RunningProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. Where
  // /proc does not exist, as on macOS, the fixed path is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "/usr/local/bin/drovantis-agent";
  return std::string(buf, static_cast<size_t>(n));
}

std::string BaseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/etc/x.conf" gives "/etc", "/x" gives "/" and "x" gives ".", so the result can be passed on as
// a directory in each case.
std::string DirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// A unit line or plist string cannot carry white space or control
// characters safely: systemd splits ExecStart at spaces and a newline would
// start a new directive.
bool SafeForUnit(const std::string& s) {
  // Read as unsigned char, the bytes of non-ASCII UTF-8 text are 0x80 or more and pass; as signed
  // values they would fall below 0x20 and be refused.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

// Works one character at a time, so the ampersand of an inserted entity is not escaped again.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// WarnIfWritableByOthers: a service binary that group or others can
// replace runs their code as root at the next start.
void WarnIfWritableByOthers(const std::string& path) {
  // The directory counts as well, since whoever can write to it can put another file in the
  // binary's place. The sticky bit prevents that for files owned by others, so a directory with
  // mode 1777 gives no warning. A failed stat is passed over, and the install goes on either way.
  for (const std::string& p : {path, DirName(path)}) {
    struct stat st{};
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX)) {
      logx::Warnf("service: {} доступен на запись группе или всем — сервис запускается от root", p);
    }
  }
}

// Two failures end up in err: the runner gave no result, or the tool ran and exited non-zero. On
// success err is left untouched.
bool RunTool(const ServiceEnv& env, const std::string& tool, const std::vector<std::string>& args, std::string* err) {
  auto res = env.runner->Run(tool, args);
  if (!res) {
    *err = res.error().Message();
    return false;
  }
  if (res->exit_code != 0) {
    *err = fmt::format("exit status {}", res->exit_code);
    return false;
  }
  return true;
}

// For steps whose failure is expected, such as unloading a service that is not loaded.
void RunIgnored(const ServiceEnv& env, const std::string& tool, const std::vector<std::string>& args) {
  std::string err;
  RunTool(env, tool, args, &err);
}

void RunFatal(const ServiceEnv& env, const std::string& tool, const std::vector<std::string>& args) {
  std::string err;
  if (!RunTool(env, tool, args, &err)) {
    std::string joined;
    // Joined only for the message; the tool gets its arguments as separate strings.
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    logx::Fatalf("{} {}: {}", tool, joined, err);
  }
}

std::string LaunchdTarget() { return std::string("system/") + kServiceName; }
std::string SystemdUnitName() { return std::string(kServiceName) + ".service"; }

// launchd refuses to load a label that is already loaded, so an old instance is unloaded first.
// That step fails when nothing was loaded, which is why only the second one is fatal.
void Bootstrap(const ServiceEnv& env) {
  RunIgnored(env, "launchctl", {"bootout", LaunchdTarget()});
  RunFatal(env, "launchctl", {"bootstrap", "system", env.unit_path});
}

void WriteDefaultConfig(const ServiceEnv& env) {
  // An existing config is kept as it is, so settings survive a remove without --config followed by
  // a new install.
  if (base::FileExists(env.config_path)) {
    logx::Infof("service: конфиг {} уже есть — не перезаписываю (--no-config чтобы пропустить)", env.config_path);
    return;
  }
  if (auto st = base::MkdirAll(DirName(env.config_path), 0755); !st) logx::Fatalf("{}", st.error().Message());
  if (auto st = base::WriteFileAtomic(env.config_path, ServiceDefaultConfig(env.darwin), 0600); !st) {
    logx::Fatalf("{}", st.error().Message());
  }
  logx::Infof("service: конфиг {} записан", env.config_path);
}

void Install(const ServiceEnv& env, bool no_config) {
  // An installed unit is not overwritten; it has to be removed first.
  if (base::FileExists(env.unit_path)) {
    logx::Fatalf("service: юнит {} уже установлен — удалите его (drovantis-agent service remove)",
                 BaseName(env.unit_path));
  }
  if (!no_config) WriteDefaultConfig(env);
  struct stat st{};
  if (stat(env.bin_path.c_str(), &st) != 0) {
    logx::Fatalf("service: бинарь {} не найден — install должен идти из установленного пути ({})", env.bin_path,
                 base::ErrnoError("stat " + env.bin_path, errno).Message());
  }
  // Both paths go unquoted into the systemd unit text, so this check comes before the unit is
  // written.
  if (!SafeForUnit(env.bin_path) || !SafeForUnit(env.data_dir)) {
    logx::Fatalf("service: путь {} или {} содержит пробелы или управляющие символы — юнит не записан",
                 base::Quote(env.bin_path), base::Quote(env.data_dir));
  }
  WarnIfWritableByOthers(env.bin_path);
  std::string text = env.darwin ? ServicePlistText(env) : ServiceUnitText(env);
  if (auto w = base::WriteFileAtomic(env.unit_path, text, 0644); !w) logx::Fatalf("{}", w.error().Message());
  logx::Infof("service: юнит {} записан", env.unit_path);
  // The unit names this directory as WorkingDirectory, and systemd fails the start if it is
  // missing, so it is created before the service is started.
  if (auto d = base::MkdirAll(env.data_dir, 0750); !d) logx::Fatalf("{}", d.error().Message());
  if (env.darwin) {
    Bootstrap(env);
  } else {
    // Makes systemd read the new unit file. The result is ignored because the enable step that
    // follows is fatal on failure.
    RunIgnored(env, "systemctl", {"daemon-reload"});
    RunFatal(env, "systemctl", {"enable", "--now", SystemdUnitName()});
  }
  logx::Infof("service: профиль {} установлен ({})", "agent", kServiceName);
}

void Enable(const ServiceEnv& env) {
  if (env.darwin) Bootstrap(env);
  else RunFatal(env, "systemctl", {"enable", "--now", SystemdUnitName()});
  logx::Infof("service: {} включён", kServiceName);
}

// The unit file stays in place on both platforms, so Enable can bring the service back without a
// new install.
void Disable(const ServiceEnv& env) {
  if (env.darwin) RunIgnored(env, "launchctl", {"bootout", LaunchdTarget()});
  else RunFatal(env, "systemctl", {"disable", "--now", SystemdUnitName()});
  logx::Infof("service: {} выключен", kServiceName);
}

// Tool failures are ignored so that a partly installed or already stopped service can still be
// removed. The service is disabled while its unit file still exists. The data directory is left
// alone, and the config goes only on request.
void Remove(const ServiceEnv& env, bool with_config) {
  if (env.darwin) {
    RunIgnored(env, "launchctl", {"bootout", LaunchdTarget()});
  } else {
    RunIgnored(env, "systemctl", {"disable", "--now", SystemdUnitName()});
    RunIgnored(env, "systemctl", {"daemon-reload"});
  }
  if (base::FileExists(env.unit_path)) {
    unlink(env.unit_path.c_str());
    logx::Infof("service: юнит {} удалён", env.unit_path);
  }
  if (with_config && base::FileExists(env.config_path)) {
    unlink(env.config_path.c_str());
    logx::Infof("service: конфиг {} удалён", env.config_path);
  }
  logx::Infof("service: профиль {} удалён ({})", "agent", kServiceName);
}

}  // namespace

ServiceEnv DefaultServiceEnv() {
  ServiceEnv env;
  env.darwin = config::IsDarwin();
  env.unit_path = env.darwin ? std::string("/Library/LaunchDaemons/") + kServiceName + ".plist"
                             : std::string("/etc/systemd/system/") + kServiceName + ".service";
  env.config_path = config::DefaultConfigPath();
  // Taken from the loaded config, so a configured data directory ends up in the unit as well.
  env.data_dir = config::Get(config::ClientLoad(), "DROVANTIS_DATA_DIR", config::DefaultDataDir());
  // The service will run the same binary that carried out the install.
  env.bin_path = RunningProgramPath();
  // The runner is borrowed by address; the environment does not own it.
  env.runner = &base::DefaultRunner();
  return env;
}

std::string ServiceUnitText(const ServiceEnv& env) {
  std::string t;
  t += fmt::format("# {} — {}: сгенерировано: drovantis-agent service install\n", kServiceName, kServiceDesc);
  t += "[Unit]\n";
  t += fmt::format("Description={}\n", kServiceDesc);
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += fmt::format("WorkingDirectory={}\n", env.data_dir);
  t += fmt::format("Environment=DROVANTIS_CONFIG={}\n", env.config_path);
  // No arguments are passed, so Main goes straight to CmdAgent and settings come from the file
  // named in DROVANTIS_CONFIG.
  t += fmt::format("ExecStart={}\n", env.bin_path);
  t += "Restart=always\n";
  t += "RestartSec=3\n";
  t += "# graceful shutdown снимает data-plane сам и ограничен watchdog'ом (см. cmdAgent);\n";
  t += "# 30с — страховка, чтобы systemd не дожидался дефолтных 90с\n";
  t += "TimeoutStopSec=30\n";
  // A single number sets both the soft and the hard limit, so raiseFileLimit finds them equal and
  // leaves 65536 in force.
  t += "LimitNOFILE=65536\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string ServicePlistText(const ServiceEnv& env) {
  // Standard output and standard error share this one file in the data directory. It is escaped
  // here once and inserted twice below.
  std::string log = XmlEscape(base::JoinPath(env.data_dir, "drovantis.log"));
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += fmt::format("\t<key>Label</key>\n\t<string>{}</string>\n", kServiceName);
  t += fmt::format("\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>{}</string>\n\t</array>\n",
                   XmlEscape(env.bin_path));
  t += fmt::format("\t<key>WorkingDirectory</key>\n\t<string>{}</string>\n", XmlEscape(env.data_dir));
  t += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
  t += "\t\t<key>OSTYPE</key>\n\t\t<string>darwin</string>\n";
  t += fmt::format("\t\t<key>DROVANTIS_CONFIG</key>\n\t\t<string>{}</string>\n", XmlEscape(env.config_path));
  t += "\t</dict>\n";
  t += fmt::format("\t<key>StandardOutPath</key>\n\t<string>{}</string>\n", log);
  t += fmt::format("\t<key>StandardErrorPath</key>\n\t<string>{}</string>\n", log);
  t += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  // launchd starts the program again whenever it exits. Stopping it for good therefore takes a
  // bootout, as Disable and Remove do, and not just a signal.
  t += "\t<key>KeepAlive</key>\n\t<true/>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

std::string ServiceDefaultConfig(bool darwin) {
  std::string t;
  t += "# drovantis-agent — userspace-спок-демон (peers join, sync-цикл)\n";
  t += "# Профиль: drovantis-agent service install (единственный профиль agent)\n";
  t += "# Роль — только spoke: подключение через `drovantis peers join <TOKEN>`.\n";
  t += "# НЕ запускается на ноде с serve-профилями (hub/observer): serve поднимает\n";
  t += "# спок-профили сам (hub-as-spoke), два процесса делили бы LocalControl-сокет.\n";
  // Left out on macOS, where CmdAgent does not call InitFirewall.
  if (!darwin) t += "DROVANTIS_UFW=auto\n";
  // A fixed path for each platform, independent of the data_dir in ServiceEnv.
  t += fmt::format("DROVANTIS_DATA_DIR={}\n", darwin ? "/usr/local/var/drovantisd" : "/var/lib/drovantisd");
  t += fmt::format("DROVANTIS_SOCKET={}\n", kDefaultSocket);
  t += "# pprof (только 127.0.0.1): DROVANTIS_PPROF=:6060\n";
  t += "\n";
  t += "# ---- ЛОГИ (NFR-9) ----\n";
  t += "DROVANTIS_LOG_LEVEL=info\n";
  t += fmt::format("DROVANTIS_LOG_FILE={}\n", darwin ? "1" : "0");
  t += "DROVANTIS_LOG_ROTATE_MB=5\n";
  t += "DROVANTIS_LOG_ROTATE_KEEP=2\n";
  return t;
}

int CmdService(const std::vector<std::string>& args, const ServiceEnv& env) {
  // args[0] is read right after this, so the code relies on Fatalf not returning.
  if (args.empty()) {
    logx::Fatalf("использование: drovantis-agent service install|enable|disable|remove [--no-config|--config]");
  }
  const std::string& sub = args[0];
  FlagSet fs("service " + sub);
  // Both switches are accepted after whichever subcommand is given, but --no-config is read only
  // by install and --config only by remove.
  fs.Bool("no-config", false, "не писать умолчальный конфиг (install)");
  fs.Bool("config", false, "удалить и конфиг (remove)");
  auto out = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!out.ok) {
    std::fputs(out.output.c_str(), stderr);
    // Returned rather than exited, so Main passes the status on: 0 for a help request, 2 for a bad
    // flag. Flags are parsed before the subcommand name is checked, so help works even with an
    // unknown one.
    return out.exit_status;
  }
  if (sub == "install") Install(env, fs.GetBool("no-config"));
  else if (sub == "enable") Enable(env);
  else if (sub == "disable") Disable(env);
  else if (sub == "remove") Remove(env, fs.GetBool("config"));
  else logx::Fatalf("неизвестная подкоманда {}", base::Quote(sub));
  return 0;
}

}  // namespace drovantis::agentcmd
