/*
 * Turns raw answer values into the short cell texts of the views, and whole answers into JSON.
 * Ages are measured against nowUnix(), so a replaced clock changes them too. The formatters return
 * text and print nothing; printJSON alone writes to out().
 */
#include "cmd/drovantis/render/values.h"

#include <ctime>

#include <fmt/format.h>

#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::render {

std::string lastSeenStr(int64_t ts) {
  if (ts == 0) return "-";
  int64_t age = nowUnix() - ts;
  // A timestamp ahead of the clock gives a negative age and also reads as "now".
  if (age < 1) return "now";
  if (age < 60) return fmt::format("{}s", age);
  // Division truncates, so 7199 seconds gives "1h" and 3599 falls through to "59m".
  if (age >= 3600) return fmt::format("{}h", age / 3600);
  return fmt::format("{}m", age / 60);
}

std::string connStateStr(const base::Json& st) {
  return fmt::format("{} / {}", getB(st, "enabled") ? "on" : "off", getB(st, "connected") ? "up" : "down");
}

std::string handshakeStr(int64_t ts) {
  if (ts == 0) return "-";
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string bpsStr(double bps) {
  // The unit is picked before rounding, so 999999 stays in the kbit branch and prints as "1000.0
  // kbit/s".
  if (bps >= 1e9) return fmt::format("{:.2f} Gbit/s", bps / 1e9);
  if (bps >= 1e6) return fmt::format("{:.2f} Mbit/s", bps / 1e6);
  if (bps >= 1e3) return fmt::format("{:.1f} kbit/s", bps / 1e3);
  return fmt::format("{:.0f} bit/s", bps);
}

std::string rttStr(double ms) {
  if (ms <= 0) return "-";
  if (ms < 10) return fmt::format("{:.1f}ms", ms);
  return fmt::format("{:.0f}ms", ms);
}

std::string agoStr(int64_t ts) {
  if (ts <= 0) return "никогда";
  int64_t d = nowUnix() - ts;
  // Clock skew can put ts in the future; such a time counts as zero seconds ago.
  if (d < 0) d = 0;
  if (d < 60) return fmt::format("{}с", d);
  if (d < 3600) return fmt::format("{}м", d / 60);
  // For 3725 seconds this gives 1 hour, and the remainder 125 gives 2 minutes.
  return fmt::format("{}ч {}м", d / 3600, (d % 3600) / 60);
}

std::string okAgoStr(int64_t ts) { return ts <= 0 ? "ни разу" : agoStr(ts); }

std::string goText(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "<nil>";
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      // All three number kinds go through double, so an integer and a float of equal value read
      // alike.
      return base::FormatFloat(v.get<double>());
    case base::Json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += ' ';
        first = false;
        // Elements recurse through goText, so a nested list [1,[2,3]] becomes "[1 [2 3]]".
        s += goText(e);
      }
      return s + "]";
    }
    case base::Json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) s += ' ';
        first = false;
        s += it.key() + ":" + goText(it.value());
      }
      return s + "]";
    }
    default:
      return v.dump();
  }
}

base::Status printJSON(const base::Json& v) {
  auto text = base::EncodeJSON(v);
  if (!text) {
    std::string msg = text.error().Message();
    // The prefix is added only when the encoder's message lacks it, so it never appears twice.
    if (!msg.starts_with("json: ")) msg = "json: " + msg;
    return base::Fail(base::Error(msg));
  }
  out() << *text << '\n';
  return base::Ok();
}

}  // namespace drovantis::client::render
