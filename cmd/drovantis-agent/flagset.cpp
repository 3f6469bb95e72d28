/*
 * Parses command-line arguments into typed flags held in a map sorted by name. Flags are defined
 * first with a default; Parse then takes arguments off the front of args_ through ParseOne until
 * one fails or parsing stops, and the getters read the results. The index of the Value variant
 * serves as the type code in the switches and in Usage, so the order of its alternatives must
 * match them. Failures are returned as an Outcome with text and exit status; printing and exiting
 * are left to the caller.
 */
#include "cmd/drovantis-agent/flagset.h"

#include <cmath>
#include <expected>
#include <string_view>

#include <fmt/format.h>

namespace drovantis::agentcmd {

namespace {

// Only these spellings count: "yes" or "tRUE" gives nullopt, which SetValue reports as a parse
// error rather than as false.
std::optional<bool> ParseBoolText(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Why an int flag's text was refused, in the words the messages use.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Go reads int flags with base 0: decimal, 0x.., 0o.., 0b.., leading 0
// octal, with '_' allowed between digits.  The digits are read as an
// unsigned 64-bit number first: its overflow is reported as soon as it
// happens, before the rest of the text is looked at.
std::expected<int64_t, const char*> ParseIntBase0(const std::string& s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::unexpected(kParseError);
  const std::string_view number = t;
  int base = 10;
  if (t[0] == '0') {
    // OR with 0x20 folds the prefix letter to lower case. A bare "0x" is too short for a prefix,
    // so it is read as octal and fails on the "x". "0" leaves no digits and gives 0, "017" gives
    // 15, and "08" is refused.
    char c = t.size() >= 3 ? static_cast<char>(t[1] | 0x20) : 0;
    if (c == 'x') base = 16, t.remove_prefix(2);
    else if (c == 'o') base = 8, t.remove_prefix(2);
    else if (c == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  // 2^63 is the magnitude of INT64_MIN, one more than the largest positive value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  bool underscores = false;
  for (char c : t) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    char l = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (l >= 'a' && l <= 'z') d = l - 'a' + 10;
    else return std::unexpected(kParseError);
    if (d >= base) return std::unexpected(kParseError);
    // Checked before multiplying. In base 10 with v = 1844674407370955161, a digit 5 still fits
    // and gives UINT64_MAX, while 6 is out of range.
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return std::unexpected(kRangeError);
    v = v * uint64_t(base) + uint64_t(d);
  }
  // The loop skips underscores wherever they stand, so their placement is judged here, on the text
  // with its prefix but without its sign.
  if (underscores && !base::UnderscoreOK(number)) return std::unexpected(kParseError);
  if (v > kLimit || (v == kLimit && !neg)) return std::unexpected(kRangeError);
  // Negation is done in unsigned arithmetic so that "-9223372036854775808" works: v is 2^63, ~v +
  // 1 is again 2^63, and the cast gives INT64_MIN.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

// UnquoteUsage: a back-quoted word in the usage names the value.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const std::string& type_word) {
  // "listen on `port`" gives the name "port" and the text "listen on port". Without a closing
  // quote the usage stays as it is and the type word is used.
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {type_word, usage};
}

// The search resumes after the inserted text. Usage replaces "\n" by text that itself begins with
// "\n", which would otherwise match again without end. For the same reason, from must not be
// empty.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

void FlagSet::Define(const std::string& name, Value v, std::string usage) {
  Flag f;
  f.usage = std::move(usage);
  // The default's text is taken before v is moved away. It is kept apart from the value so that
  // Usage still shows the default after parsing has changed the flag.
  f.def_text = TextOf(v);
  f.value = std::move(v);
  flags_[name] = std::move(f);
}

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Define(name, Value(std::move(def)), std::move(usage));
}
void FlagSet::Duration(const std::string& name, base::Duration def, std::string usage) {
  Define(name, Value(def), std::move(usage));
}
void FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Define(name, Value(def), std::move(usage));
}
void FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Define(name, Value(def), std::move(usage));
}
void FlagSet::Float(const std::string& name, double def, std::string usage) {
  Define(name, Value(def), std::move(usage));
}

std::string FlagSet::TextOf(const Value& v) {
  switch (v.index()) {
    case 0: return std::get<std::string>(v);
    case 1: return base::FormatDuration(std::get<base::Duration>(v));
    case 2: return std::get<bool>(v) ? "true" : "false";
    case 3: return fmt::format("{}", std::get<int64_t>(v));
    default: return base::FormatFloat(std::get<double>(v));
  }
}

bool FlagSet::IsZeroText(const Value& v, const std::string& text) {
  switch (v.index()) {
    case 0: return text.empty();
    case 1: return text == "0s";
    case 2: return text == "false";
    default: return text == "0";
  }
}

// The flag is assigned only after the text has parsed, so a refused text leaves the old value.
// Each branch stores the type it found, which keeps the index, and with it the getters, valid.
const char* FlagSet::SetValue(Flag& f, const std::string& text) {
  switch (f.value.index()) {
    case 0:
      f.value = text;
      return nullptr;
    case 1: {
      auto d = base::ParseDuration(text);
      if (!d) return kParseError;
      f.value = *d;
      return nullptr;
    }
    case 2: {
      auto b = ParseBoolText(text);
      if (!b) return kParseError;
      f.value = *b;
      return nullptr;
    }
    case 3: {
      auto i = ParseIntBase0(text);
      if (!i) return i.error();
      f.value = *i;
      return nullptr;
    }
    default: {
      auto x = base::ParseFloat(text);
      if (!x) return kParseError;
      f.value = *x;
      return nullptr;
    }
  }
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    static const char* kTypeWords[] = {"string", "duration", "", "int", "float"};
    auto [value_name, usage] = UnquoteUsage(f.usage, kTypeWords[f.value.index()]);
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // Only a one-letter switch such as "  -x" is short enough, at 4 characters, to keep its usage
    // on the same line. A longer entry continues on an indented new line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!IsZeroText(f.value, f.def_text)) {
      if (f.value.index() == 0) line += fmt::format(" (default {})", base::Quote(f.def_text));
      else line += fmt::format(" (default {})", f.def_text);
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Failure(const std::string& error) {
  Outcome o;
  o.ok = false;
  o.error = error;
  o.exit_status = 2;
  o.output = error + "\n" + Usage();
  return o;
}

std::optional<FlagSet::Outcome> FlagSet::ParseOne(bool& stop) {
  // stop stays true on every early return and is cleared only once a flag has been stored. An
  // empty list, a lone "-" and a plain word stay in args_; "--" is removed first.
  stop = true;
  if (args_.empty()) return std::nullopt;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return std::nullopt;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return std::nullopt;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failure("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-socket=a=b" has the value "a=b", and "-pprof=" an empty one.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no flag of that name is defined.
    if (name == "help" || name == "h") {
      Outcome o;
      o.ok = false;
      o.error = "flag: help requested";
      o.exit_status = 0;
      o.output = Usage();
      return o;
    }
    return Failure("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A switch takes a value only through "=". In "-config false" the switch becomes true and
  // "false" ends parsing as a non-flag.
  if (f.value.index() == 2) {
    if (has_value && SetValue(f, value) != nullptr) {
      return Failure(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
    }
    if (!has_value) f.value = true;
  } else {
    // The next argument is taken even if it starts with a dash: "-data-dir -socket" sets data-dir
    // to "-socket".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Failure("flag needs an argument: -" + name);
    if (const char* why = SetValue(f, value)) {
      return Failure(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, why));
    }
  }
  f.set = true;
  stop = false;
  return std::nullopt;
}

// A round that goes on has removed at least one argument, so the loop ends. A repeated flag keeps
// its last value. Flag values are not reset between calls.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    bool stop = false;
    if (auto failed = ParseOne(stop)) return *failed;
    if (stop) return Outcome{};
  }
}

// The name must be defined and of the matching type: at() throws for an unknown name, std::get for
// another type.
std::string FlagSet::GetString(const std::string& name) const {
  return std::get<std::string>(flags_.at(name).value);
}
base::Duration FlagSet::GetDuration(const std::string& name) const {
  return std::get<base::Duration>(flags_.at(name).value);
}
bool FlagSet::GetBool(const std::string& name) const { return std::get<bool>(flags_.at(name).value); }
int64_t FlagSet::GetInt(const std::string& name) const { return std::get<int64_t>(flags_.at(name).value); }
double FlagSet::GetFloat(const std::string& name) const { return std::get<double>(flags_.at(name).value); }

std::string FlagSet::ValueText(const std::string& name) const { return TextOf(flags_.at(name).value); }

std::vector<std::string> FlagSet::SetNames() const {
  std::vector<std::string> names;
  for (const auto& [name, f] : flags_) {
    if (f.set) names.push_back(name);
  }
  return names;
}

}  // namespace drovantis::agentcmd
