// The whole command tree.  Order matters: it is the order of help and of
// the completion lists.
#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/cli/cmd.h"
#include "cmd/drovantis/cli/command_table.h"
#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/logs/logs.h"
#include "cmd/drovantis/views/views.h"

namespace drovantis::client::cli {

namespace {

// The two flags are required and variadic, in the order of ArgSpec. Both are bool, so swapping
// them still compiles.
ArgSpec req(std::string name) { return {std::move(name), true, false}; }
// Declare optional arguments after the required ones: assignArgs fills from the left, so a single
// word would go to a leading optional argument and the required one behind it would throw.
ArgSpec opt(std::string name) { return {std::move(name), false, false}; }
// Accepts zero words as well; an action that needs at least one has to check for itself.
ArgSpec many(std::string name) { return {std::move(name), false, true}; }

// Takes usage before def, while OptSpec stores def before usage. Both are strings, so a mix-up
// compiles and shows the default as help text.
OptSpec text(std::string name, std::string usage, std::string def = "") {
  return {std::move(name), "", OptKind::Text, std::move(def), std::move(usage)};
}
// def has no fallback here, unlike in text, so every integer option states its default. It is kept
// as text and has to read as a number.
OptSpec integer(std::string name, std::string usage, std::string def) {
  return {std::move(name), "", OptKind::Int, std::move(def), std::move(usage)};
}
// The default stays empty, which means off. Being a Switch also tells Router and the completion
// script that the next word is not its value.
OptSpec flag(std::string name, std::string usage) {
  return {std::move(name), "", OptKind::Switch, "", std::move(usage)};
}
// Takes a value, so Router consumes one following word for each time the option is written.
OptSpec list(std::string name, std::string usage) {
  return {std::move(name), "", OptKind::TextList, "", std::move(usage)};
}
// Sets the one-letter form on a finished spec. Router looks up declared letters before its own -h
// and -v, so using h or v here would hide help or version for that command.
OptSpec alias(OptSpec o, std::string a) {
  o.alias = std::move(a);
  return o;
}

// leaf and group keep the table below readable.
CommandSpec leaf(std::string name, std::string argsUsage, std::string usage, std::vector<ArgSpec> args,
                 std::vector<OptSpec> opts, Action action) {
  // A leaf has no subs, and that is how Router knows that the words after it are positionals. The
  // action is what makes Route::runs true.
  CommandSpec c;
  c.name = std::move(name);
  c.argsUsage = std::move(argsUsage);
  c.usage = std::move(usage);
  c.args = std::move(args);
  c.opts = std::move(opts);
  c.action = action;
  return c;
}
CommandSpec group(std::string name, std::string usage, std::vector<CommandSpec> subs) {
  // args, opts and action stay empty, so naming a group alone gives a route that does not run.
  // subs must not be empty: Router would take such a group for a leaf and accept positionals.
  CommandSpec c;
  c.name = std::move(name);
  c.usage = std::move(usage);
  c.subs = std::move(subs);
  return c;
}

// These strings are built at program start, and build reads them. commandTree calls build on first
// use rather than at start, so it must not be called from the initializer of a global in another
// source file, where the strings might not exist yet.
const std::string kClusterUsage = "имя кластера (без флага — default)";
const std::string kNodeUsage = "целевой узел (админ, hub/PAT); без флага — локальный";
const std::string kPlainUsage = "без заголовков групп";

// Each push_back adds one command of the root. Names must differ among siblings, because findSub
// returns the first match; the same name at another depth is no conflict, as with "set" under
// auth, under cluster config and at the root.
std::vector<CommandSpec> build() {
  std::vector<CommandSpec> t;
  // admin::oneShot serves many leaves and receives nothing but the Cmd, so whatever tells it which
  // command ran must come from there, such as the command words in Path(). Check that action
  // before renaming a leaf. "auth set" also has its own --cluster: written after these words it
  // goes to this level, written before them to the root's.
  t.push_back(group("auth", "PAT (Personal Access Token)", {
      leaf("set", "<pat>", "клиент: проверить (AuthValidate) + записать в ~/.config/drovantis/pat", {req("pat")},
           {text("cluster", kClusterUsage)}, admin::oneShot),
      leaf("issue", "<name>", "сервер (hub): выписать PAT", {req("name")},
           {text("ttl", "срок жизни: 2d/5w/1y/30m (или секунды; 0 = бессрочный)")}, admin::authIssue),
      leaf("revoke", "<name>", "сервер (hub): отозвать PAT", {req("name")}, {}, admin::oneShot),
      leaf("list", "", "сервер (hub): список выданных PAT — все кластеры без --cluster", {}, {}, admin::authList),
  }));

  // Built apart because leaf has no parameter for helpLines. Both arguments are optional so that
  // one leaf covers three forms: key and value, key with --commit, and no words at all. assignArgs
  // accepts zero to two words and throws on a third; which combinations make sense is left to the
  // action.
  CommandSpec configSet = leaf(
      "set", "<key> [<value>] [--prepare] [--commit]",
      "изменить кластерный параметр онлайн (двухфазный commit, FR-CONF-05); без аргументов — справка по всем параметрам",
      {opt("key"), opt("value")},
      {flag("prepare", "только prepare (раздача + stage/ack; commit позже)"),
       flag("commit", "commit ранее подготовленного значения (без value)")},
      admin::clusterConfigSet);
  // Must be set before the group below is built, since the group's list takes a copy of configSet.
  // The lines are fixed text, so a change to the arguments or switches above has to be repeated
  // here.
  configSet.helpLines = {
      "cluster config set <KEY> <VALUE> [--prepare]   — подготовить новое значение (двухфазный commit)",
      "cluster config set <KEY> --commit             — применить ранее подготовленное",
      "cluster config set                             — полная справка по всем кластерным параметрам",
      "",
      "Документация: spec/cluster-config.md (FR-CONF-04/05, spec/srs.md).",
      "Cluster-level параметры живут в raft; локальный файл — только bootstrap/seed.",
  };
  // Groups nest here. "cluster requests accept 7" makes four levels, from the root to "cluster
  // requests accept", with "7" as the positional id. A node may bear a command's name: in "cluster
  // remove leader" the leaf remove is already reached, so "leader" is its argument.
  t.push_back(group("cluster", "серверные ноды (hub/observer): инициализация и членство", {
      leaf("init", "<name>", "инициализировать кластер (raft bootstrap); имя кластера обязательно", {req("name")},
           {text("cluster-config", "файл seed кластерных параметров (KEY=VALUE); пусто = дефолты"),
            text("node-id", "имя узла в кластере (пусто = hostname)")},
           admin::oneShot),
      leaf("add", "<name>", "только на хабе: cluster-invite-токен (FR-CLUSTER-02)", {req("name")},
           {text("role", "hub|observer", "hub")}, admin::oneShot),
      leaf("join", "<TOKEN>", "ввод ноды в кластер (через локальный демон, FR-CLUSTER-04)", {req("token")},
           {text("role", "hub|observer", "hub")}, admin::oneShot),
      leaf("remove", "<name>", "удалить серверный узел (member + node + raft-voter)", {req("name")}, {},
           admin::oneShot),
      leaf("leave", "<name>",
           "вывести ЭТОТ узел из кластера (hub/observer/агент; работает и при недоделанном join)", {req("name")}, {},
           admin::oneShot),
      leaf("leader", "<name>",
           "назначить активным хабом (передать raft-лидерство) — только hub; non-voting цель вводится в voting-set",
           {req("name")}, {}, admin::oneShot),
      leaf("default", "<name>", "пометить кластер как default", {req("name")}, {}, admin::oneShot),
      leaf("ls", "", "список подключённых кластеров (multi-cluster, FR-AGENT-09)", {}, {}, admin::clusterLs),
      group("requests", "pending-заявки кластера (M4)", {
          leaf("list", "", "список заявок", {}, {}, admin::clusterRequestsList),
          leaf("accept", "<id>", "принять заявку (пиннит SPKI в raft)", {req("id")}, {}, admin::oneShot),
          leaf("deny", "<id>", "отклонить заявку", {req("id")}, {}, admin::oneShot),
      }),
      group("config", "кластерные настройки (cluster-level в raft, FR-CONF-04/05)", {
          leaf("get", "[key]", "показать кластерные настройки (все или один ключ) + version", {opt("key")}, {},
               admin::clusterConfigGet),
          configSet,
      }),
  }));

  t.push_back(group("config", "конфигурация клиентов", {
      leaf("export", "<name>", "standalone wg/awg-конфиг для внешнего клиента", {req("name")},
           {text("mode", "plain|obfuscated", "plain"), text("pubkey", "внешний WG-ключ (иначе генерируется)"),
            text("route", "vpn|split|exit|full-tunnel (маршрутизация трафика клиента)", "vpn"),
            text("exit", "exit-нода для route=exit|full-tunnel (или all — конфиг на каждую)"),
            list("allowed-ips", "подсети для route=split"), text("out", "файл/каталог (для --exit all — каталог)"),
            flag("zip", "zip с конфигом и QR-PNG (в stdout или в --out file.zip)"),
            flag("qr", "только QR-код в stdout")},
           admin::configExport),
  }));

  // No arguments are declared, so a stray word such as "diag node1" makes assignArgs throw. The
  // window is Text, not Int, because its values carry a unit, as in 5m. This leaf declares
  // --cluster itself, so the option goes here when it follows the word diag.
  t.push_back(leaf(
      "diag", "", "unattended-диагностика ноды: сбор локального стейта/системной инфо в отчёт (drovantis-diag/1)", {},
      {text("out", "бандл tar.gz в FILE (каталог или путь с / → diag-<node>-<unixts>.tar.gz внутри)"),
       text("window", "окно сбора логов/trace, напр. 5m", "5m"),
       flag("no-probe", "отключить активные пробы (UDP/TCP/ping)"),
       flag("trace", "поднять log-level до trace на окно сбора (30с…10мин), с гарантированным возвратом"),
       text("section", "только перечисленные секции через запятую (state|system|dumps|probes|cluster|logs)"),
       text("cluster", kClusterUsage)},
      diagcmd::runDiag));

  // The letters n and f are the only aliases in the tree. "logs -fn 50" switches following on and
  // asks for 50 lines. In "logs -5" no level declares the letter 5, so the word counts as a number
  // and becomes a positional, which assignArgs rejects because logs declares none.
  t.push_back(leaf("logs", "", "логи локального демона (файл с ротацией или journald), источник определяется сам", {},
                   {alias(integer("lines", "сколько последних строк", "200"), "n"),
                    alias(flag("follow", "следить за новыми строками"), "f"),
                    text("since", "окно для journald (15m, 2h); для файла действует только -n"),
                    flag("path", "только источник (режим и путь) — для скриптов"),
                    text("file", "явный путь к лог-файлу (вместо автоопределения)")},
                   logs::runLogs));

  // The cluster is a positional here, apart from the root's --cluster option. Leaving it out gives
  // an empty list, and a second name throws. Since down is a leaf, "down up" names a cluster
  // called up.
  t.push_back(leaf("down", "[<cluster>]",
                   "опустить туннели peer (все кластеры или конкретный; --node — удалённый узел)", {opt("cluster")},
                   {text("node", kNodeUsage)}, views::down));

  // A group even with a single leaf, so "identity" alone does not start a rotation; the word
  // rotate has to follow.
  t.push_back(group("identity", "идентичность узла (ротация, FR-ID-04/05)", {
      leaf("rotate", "", "ротация identity: новый ключ, подпись старым (proof-of-possession), grace 24ч", {}, {},
           admin::oneShot),
  }));

  t.push_back(group("obfuscation", "ротация параметров обфускации (FR-DP-09)", {
      leaf("rotate", "[<iface>]", "двухэтапная ротация S/H/HPK (prepare→stage→commit)", {opt("iface")}, {},
           admin::oneShot),
      leaf("status", "[--json]", "статус текущей ротации обфускации (stage, deadline, узлы)", {}, {},
           admin::obfuscationStatus),
  }));

  // For the options of routes, an empty value means a reset, yet the default is empty too.
  // "--exit-chain=" arrives as the option word and a separate empty word, so Cmd::Given, not the
  // text, tells a reset from an option left out. In endpoints the variadic argument comes last:
  // "n1 --priority 5 a b" gives name n1 and the endpoints a and b, because the option and its
  // value are routed away first. "rename a" fills old and then throws for new.
  t.push_back(group("peers", "leaf-ноды (агенты): добавление, join, блокировки", {
      leaf("add", "<name>", "выписать peer-invite-токен на хабе", {req("name")},
           {text("mode", "plain|obfuscated", "obfuscated")}, admin::oneShot),
      leaf("join", "<TOKEN>", "применить invite-токен на присоединяемой ноде (auto-enroll)", {req("token")}, {},
           admin::oneShot),
      leaf("remove", "<name>", "удалить узел-спицу (и его пиры)", {req("name")}, {}, admin::oneShot),
      leaf("rename", "<old> <new>", "переименовать пира (FR-PEER-03)", {req("old"), req("new")}, {}, admin::oneShot),
      leaf("block", "<name>", "заблокировать пира", {req("name")}, {}, admin::oneShot),
      leaf("unblock", "<name>", "разблокировать пира", {req("name")}, {}, admin::oneShot),
      leaf("routes", "<name>", "сети мимо туннеля / exit-политика пира", {req("name")},
           {text("filtered-networks", "сети мимо туннеля (CIDR через запятую); пусто = сброс (FR-TOPO-08)"),
            text("exit",
                 "per-spoke exit-политика: <name>|auto|none|allow (FR-TOPO-13); allow — полный пул кандидатов "
                 "вопреки кластерному deny"),
            text("exit-chain", "relay-chain спицы: \"e1,e2:m1:x1,x2\" (FR-CHAIN-01); пусто = сброс")},
           admin::peersRoutes),
      leaf("endpoints", "<name> [host[:port] ...]",
           "адреса узла (R4.1): без адресов — очистить, остаётся legacy public_ip", {req("name"), many("endpoint")},
           {text("transport", "transport-id (пусто = amneziawg-v1)"),
            integer("priority", "приоритет (меньше = раньше)", "0")},
           admin::peersEndpoints),
  }));

  // The defaults are written twice, as the value used and inside the usage text, so both must
  // change together.
  t.push_back(leaf("ping", "<name>", "RTT до узла сети и путь трафика (iface + hub/direct)", {req("name")},
                   {integer("count", "число запросов (default 4)", "4"),
                    integer("wait", "таймаут на ответ, сек (default 1)", "1")},
                   admin::ping));

  // The maxima, such as 15 seconds or 1400 bytes, are words in the usage text; OptSpec has no
  // field for a range, so nothing in this table enforces them. The same holds for the three
  // directions. A rate of 0 means no limit, so it must not be read as "not given".
  t.push_back(leaf("speedtest", "<name>", "пропускная способность до узла через туннель (Mbit/s, loss, path)",
                   {req("name")},
                   {integer("duration", "длительность фазы, сек (default 5, max 15)", "5"),
                    integer("size", "размер payload, байт (default 1300, max 1400)", "1300"),
                    text("direction", "направление: tx|rx|both", "both"),
                    integer("rate", "лимит, Мбит/с (0 = без лимита, max 1000)", "0")},
                   admin::speedtest));

  // dns and lan are switches, so an explicit state must be joined on: "--dns=off" reaches the
  // parser as one word, whereas in "--dns off" the second word becomes a positional and assignArgs
  // throws, as set declares none. exit is Text because it has three states: on, off and empty for
  // a reset. With several options whose empty value has a meaning, an action has to ask whether
  // each was written.
  t.push_back(leaf("set", "",
                   "изменить параметры узла (единый set, 2026-10-05): exit, exit-preferred, exit-node, dns/lan", {},
                   {text("node", "целевой узел (без флага — локальный; --exit-node требует явный узел)"),
                    text("exit", "client-toggle exit: on|off (пусто = сброс)"),
                    text("exit-preferred", "preferred exit: <cluster>/<name>|off (пусто = сброс)"),
                    text("exit-node", "exit-роль узла (админ, требует --node): on|off"),
                    flag("dns", "split-DNS on/off"), flag("lan", "локальные сети мимо туннеля on/off"),
                    flag("hard", "жёсткое значение (только админ): локальный set узла будет отклоняться")},
                   views::set));

  // Several names here, such as cluster, config, diag and peers, also exist at the root; they are
  // separate commands with their own actions, and findSub searches just the list of the level
  // reached. "show nodes" declares --version as a switch for extra columns. It is found before the
  // builtin meaning, so "show nodes --version" lists nodes, while "show --version" finds no such
  // option on its path and sets Route::version.
  t.push_back(group(
      "show",
      "сводки сети (nodes|dns|info|cluster|brief) и диагностика демона "
      "(config|hubs|counters|supervision|topology|exit|diag|candidates)",
      {
          leaf("dns", "", "DNS-зона <cluster>.<domain> (было dns show)", {}, {}, views::showDns),
          leaf("info", "", "вся сеть разом (таблицы + --json; было info)", {}, {}, views::showInfo),
          leaf("cluster", "", "состояние кластера: члены, лидер, кворум, voting-set (было cluster status)", {}, {},
               views::showCluster),
          leaf("nodes", "[<name>]", "список узлов; <name> — детали узла (было nodes list/status)", {opt("name")},
               {flag("version",
                     "показать колонки VERSION (semver[-rev]) и SVC (сервис/платформа узла: s/linux, a/macos, "
                     "r/openwrt; server-суффикс data-plane: /dv amneziadv, /wg amneziawg, /us userspace)"),
                flag("ext",
                     "дополнительные параметры узла (exit use, exit preferred, profile dns/lan, hard; единый set, "
                     "2026-10-05)"),
                flag("hub", "только серверные узлы (hub и observer)"), flag("spoke", "только спицы")},
               views::showNodes),
          leaf("peers", "", "спицы, для которых этот хаб — primary (FR-MESH)", {}, {}, views::showPeers),
          leaf("brief", "", "состояние агента: кластеры, hub'ы/observer'ы, текущий мастер (было status)", {}, {},
               views::showBrief),
          leaf("config", "", "локальная конфигурация агента/хаба (расчётная)", {}, {flag("plain", kPlainUsage)},
               views::showConfig),
          leaf("hubs", "", "известные серверные узлы (hub'ы/observer'ы) кластера", {}, {}, views::showHubs),
          leaf("timers", "", "действующие таймеры/пороги и проверка их совместимости", {}, {}, views::showTimers),
          leaf("reach", "",
               "достижимость хабов с этой спицы: TCP control-plane, UDP data-plane, tunnel RTT, blocked", {}, {},
               views::showReach),
          leaf("counters", "", "data-plane счётчики пиров (rx/tx/handshake)", {}, {}, views::showCounters),
          leaf("supervision", "", "kernel-супервизия прямых P2P-пиров", {}, {}, views::showSupervision),
          leaf("topology", "", "сетевая топология кластера (endpoint-кандидаты пиров)", {}, {}, views::showTopology),
          leaf("candidates", "", "endpoint-кандидаты для соединения с конкретным узлом", {req("name")},
               {flag("plain", kPlainUsage)}, views::showCandidates),
          leaf("exit", "",
               "состояние движка exit'ов: намерение, preferred, владелец пула, ФАКТ туннелирования, кандидаты", {},
               {flag("plain", kPlainUsage)}, views::showExit),
          leaf("diag", "", "полная диагностика (config + exit-состояние)", {}, {flag("plain", kPlainUsage)},
               views::showDiag),
      }));

  // Takes the same argument and option as down, so keep the two leaves alike. Like there, the node
  // option belongs to this level and is unknown before the word up.
  t.push_back(leaf("up", "[<cluster>]",
                   "поднять туннели peer (все кластеры или конкретный; --node — удалённый узел)", {opt("cluster")},
                   {text("node", kNodeUsage)}, views::up));
  return t;
}

}  // namespace

// These specs form level 0 of each route. They are searched last, so a command's own option of the
// same name wins, yet they can be written after any command word that leaves the name free. The
// default of --socket comes from the caller, so it can differ from kDefaultSocket. None has a
// letter; the completion tables list the root options by long name only.
std::vector<OptSpec> rootOptions(const std::string& socketDefault) {
  return {text("cluster", kClusterUsage), text("socket", "unix-socket демона", socketDefault),
          flag("json", "сырой JSON-вывод для скриптов")};
}

const std::vector<CommandSpec>& commandTree() {
  // Built once, on the first call, and kept until the program ends. Level::spec and Router point
  // into this object, so it must stay unchanged; handing out a reference, not a copy, keeps those
  // pointers valid after the call.
  static const std::vector<CommandSpec> tree = build();
  return tree;
}

}  // namespace drovantis::client::cli
