// A flag set with Go's flag rules and usage text: one or two leading
// dashes, "-name=value" or "-name value", switches without a value,
// parsing stops at the first non-flag or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/gofmt.h"

namespace drovantis::agentcmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string def, std::string usage);
  void Duration(const std::string& name, base::Duration def, std::string usage);
  void Bool(const std::string& name, bool def, std::string usage);
  void Int(const std::string& name, int64_t def, std::string usage);
  void Float(const std::string& name, double def, std::string usage);

  struct Outcome {
    bool ok = true;
    std::string error;        // the error text when !ok ("flag: help requested" for -h)
    int exit_status = 0;      // what an exit-on-error set exits with: 2 on error, 0 on help
    std::string output;       // what the set writes: error line and usage, or usage alone
  };
  Outcome Parse(const std::vector<std::string>& args);

  // Usage is "Usage of NAME:\n" (or "Usage:\n") and one entry per flag in
  // name order.
  std::string Usage() const;

  std::string GetString(const std::string& name) const;
  base::Duration GetDuration(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  double GetFloat(const std::string& name) const;
  // ValueText is the flag's current value as text (Go's Value.String()).
  std::string ValueText(const std::string& name) const;
  // SetNames are the flags given on the command line, in name order.
  std::vector<std::string> SetNames() const;
  // Args are the arguments left after flag parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  using Value = std::variant<std::string, base::Duration, bool, int64_t, double>;
  struct Flag {
    std::string usage;
    std::string def_text;
    Value value;
    bool set = false;
  };
  void Define(const std::string& name, Value v, std::string usage);
  static std::string TextOf(const Value& v);
  static bool IsZeroText(const Value& v, const std::string& text);
  // SetValue parses text into the flag; null when it reads, else why not
  // ("parse error" or "value out of range").
  static const char* SetValue(Flag& f, const std::string& text);
  // ParseOne handles one argument; nullopt means go on, a value stops.
  std::optional<Outcome> ParseOne(bool& stop);
  Outcome Failure(const std::string& error);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace drovantis::agentcmd
