// The diagnostic report's record and its JSON text.  The key order of the
// report's own objects is fixed, unlike that of the data maps (sorted), so
// the text is put together here and only data goes through the encoder.
#include <fmt/format.h>

#include <ctime>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

// Even plain strings pass through the encoder, so quoting and escaping match those of the data and
// a text it rejects surfaces as an error.
base::Result<std::string> str(std::string_view s) { return base::EncodeJSON(base::Json(std::string(s))); }

// indentJSON indents compact JSON text the way a JSON indenter does: one
// element per line, indent per level, ": " after keys, empty objects and
// lists kept as {} and [].
std::string indentJSON(std::string_view in, std::string_view indent) {
  // Relies on compact input: white space outside strings would be copied through and would hide an
  // empty object or list from the look-ahead below.
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      // An escape is copied as a pair, so the quote in \" does not end the string, and in \\" the
      // second backslash does not escape the quote.
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // In compact text a closing bracket right after an opening one means an empty container;
        // both are written together and depth stays unchanged.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// On failure out is left half extended, so the caller has to discard it, as ReportJSON does.
base::Status appendSection(std::string& out, const Section& s) {
  out += s.OK ? R"({"ok":true)" : R"({"ok":false)";
  if (!s.Error.empty()) {
    auto e = str(s.Error);
    if (!e) return base::Fail(e.error());
    out += ",\"error\":" + *e;
  }
  // A JSON null counts as absent data and writes no key.
  if (s.Data && !s.Data->is_null()) {
    auto d = base::EncodeJSON(*s.Data);
    if (!d) return base::Fail(d.error());
    out += ",\"data\":" + *d;
  }
  if (!s.Files.empty()) {
    auto f = base::EncodeJSON(base::Json(s.Files));
    if (!f) return base::Fail(f.error());
    out += ",\"files\":" + *f;
  }
  out += '}';
  return base::Ok();
}

}  // namespace

Report NewReport(NodeMeta node) {
  Report r;
  r.Format = std::string(ReportFormat);
  r.TS = std::chrono::system_clock::now();
  r.Node = std::move(node);
  return r;
}

std::string FormatTS(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // -0.25 s, secs is 0 and frac -250000000; borrowing a second makes them -1 and 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50 ms is "050000000", trimmed to "05". As
    // frac is not zero, the trimming loop stops at a digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both fields come out positive: -12600 gives 3 hours and
  // 210 % 60 = 30 minutes, written "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

// Assembles compact text first and indents the finished text if asked. After the first failure the
// remaining values are skipped; fixed punctuation may still be appended, but out is then dropped
// and the error returned.
base::Result<std::string> ReportJSON(const Report& r, std::string_view indent) {
  std::string out = "{\"format\":";
  auto add = [&](std::string_view s) -> base::Status {
    auto e = str(s);
    if (!e) return base::Fail(e.error());
    out += *e;
    return base::Ok();
  };
  base::Status ok = add(r.Format);
  out += ",\"ts\":";
  if (ok) ok = add(FormatTS(r.TS));
  out += ",\"node\":{\"name\":";
  if (ok) ok = add(r.Node.Name);
  out += ",\"role\":";
  if (ok) ok = add(r.Node.Role);
  out += ",\"version\":";
  if (ok) ok = add(r.Node.Version);
  out += ",\"os\":";
  if (ok) ok = add(r.Node.OS);
  out += "},\"sections\":{";
  bool first = true;
  for (const auto& [name, s] : r.Sections) {
    // Stops at the first failed section, so its error is not overwritten by a later success.
    if (!ok) break;
    if (!first) out += ',';
    first = false;
    ok = add(name);
    out += ':';
    if (ok) ok = appendSection(out, s);
  }
  if (!ok) return base::Fail(ok.error());
  out += "}}";
  if (indent.empty()) return out;
  return indentJSON(out, indent);
}

}  // namespace drovantis::diag
