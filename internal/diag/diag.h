// Diagnostics shared by the agent and the client: the log source (see
// logsource.h), the diagnostic report "drovantis-diag/1" with its
// sections, the redaction that keeps secrets out of a report, and the
// tar.gz bundle the report is written as.
//
// How a diag run uses them: NewReport, one SetSection per collector, then
// RedactReport, always, before the report is printed (ReportJSON) or
// written (WriteBundleFile at ResolveOutPath).  Collectors redact what
// they gather before it enters a section: configuration files with
// RedactConfigText, the log extract and every command output with
// RedactLogText; SetSection masks the section's error texts.  The agent's
// views and the logs command mask with the same functions, so one list of
// secret words decides everywhere.
//
// Nothing here keeps state; a Report is a plain value owned by its run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/diag/logsource.h"

namespace drovantis::diag {

// ---------------------------------------------------------------------------
// Report
// ---------------------------------------------------------------------------

inline constexpr std::string_view ReportFormat = "drovantis-diag/1";
inline constexpr std::string_view Redacted = "[REDACTED]";

using Time = std::chrono::system_clock::time_point;

struct NodeMeta {
  std::string Name{};
  std::string Role{};  // "spoke", "hub", "unknown" or empty
  std::string Version{};
  std::string OS{};
};

struct Section {
  bool OK = false;
  std::string Error{};               // left out of the JSON when empty
  std::optional<base::Json> Data{};  // left out when absent
  std::vector<std::string> Files{};  // bundle members; set by WriteBundle
};

struct Report {
  std::string Format;
  Time TS{};  // the epoch means unset
  NodeMeta Node;
  std::map<std::string, Section> Sections;  // by name, written sorted

  // SetSection stores s under name after redactErrorTexts, so no error
  // text enters the report unmasked.
  void SetSection(const std::string& name, Section s);
};

// NewReport: Format "drovantis-diag/1", TS now, no sections.
Report NewReport(NodeMeta node);

// ReportJSON is the report's JSON text: keys "format", "ts", "node",
// "sections" in that order, node keys "name", "role", "version", "os",
// section keys "ok", "error", "data", "files" (the last three left out when
// empty), every map's keys sorted, <, > and & escaped.  With indent it is
// indented like the compact text read back by a JSON indenter (two spaces
// for report.json).  It fails on a value JSON cannot carry (NaN).
base::Result<std::string> ReportJSON(const Report& r, std::string_view indent = "");
// FormatTS is "ts": RFC 3339 with up to nine fractional digits, trailing
// zeros dropped, the local UTC offset ("Z" when it is zero).
std::string FormatTS(Time t);

// ---------------------------------------------------------------------------
// Redaction
// ---------------------------------------------------------------------------

// SecretWords: the one list of words that make a key secret, wherever a
// key is judged (report data, configuration lines, environment maps, free
// text, the agent's views).  "api_key" is two words that count together.
inline constexpr std::array<std::string_view, 10> SecretWords = {"pat",  "token", "secret",    "password", "private",
                                                                 "priv", "psk",   "preshared", "invite",   "api_key"};

// redactKey: the key is secret when one of its words is a secret word.
// The key is split into words at every character but a letter or digit
// ("_", "-", ".", blanks), at case changes (apiKey, APIKey) and between
// letters and digits; words compare without case.  A word also counts
// when it is a secret word with "key" written onto it (privkey, apikey)
// or, for the words of five letters or more, ends in one (mytoken,
// authtoken).  So DROVANTIS_PAT_DEFAULT, secret_b64, private-key, apiKey
// are secret, and path, chain_path, patch, dispatch, tokens are not.
bool redactKey(std::string_view key);
// redactWalk replaces, at any depth, the value of every secret key of a map
// by "[REDACTED]" (whole, without walking it), masks the token text forms
// in every other text and in map keys (MaskTokenForms), and walks
// everything else.
void redactWalk(base::Json& v);
// redactErrorTexts masks the section's Error and, at any depth of its
// data, every "error" text and the texts of every "errors" map with
// RedactLogText.
void redactErrorTexts(Section& s);
// RedactReport masks every section's error texts and walks its data.  The
// report's own keys hold no secret word, so only data and error texts
// ever change.
void RedactReport(Report* r);
// RedactConfigText redacts KEY=VALUE or KEY: VALUE lines whose key is
// secret: the line up to the separator and the blanks after it stay, then
// "[REDACTED]" ends the line.  Comments (#, ;), empty values and values
// already "[REDACTED]" stay; the number of lines and a final newline stay.
// Every other line, comments too, has its token text forms masked.
std::string RedactConfigText(std::string_view text);
// MaskTokenForms: every "drovantisd:<kind>:v1:<base64>" becomes
// "drovantisd:<kind>:v1:[REDACTED]"; nothing else changes.
std::string MaskTokenForms(std::string_view text);
// RedactLogText masks secrets in free text (log lines, tool output, error
// texts):
//   - the token text forms, as MaskTokenForms;
//   - KEY=value and KEY: value with a secret key (a run of letters,
//     digits, "_", "-", "."; a bare "key" is judged with the word one
//     blank before it, "private key"): white space may stand around the
//     separator, the key keeps its case, the separator becomes "=" and
//     the first run of non-white-space characters (a "Bearer" value and
//     the run after it) becomes [REDACTED];
//   - "key":"value" (also escaped inside a JSON string, \"key\":\"v\"):
//     the value, quoted or bare, becomes [REDACTED], the quoting stays;
//   - "Bearer <credential>": the credential.
// A value that is already "[REDACTED]" stays as it stands, so masking
// masked text changes nothing.
std::string RedactLogText(std::string_view text);

// ---------------------------------------------------------------------------
// Bundle
// ---------------------------------------------------------------------------

// A sink takes the bundle's bytes in order; an error ends the writing.
using ByteSink = std::function<base::Status(std::span<const uint8_t>)>;
// Extra files by member name.
using ExtraFiles = std::map<std::string, std::string>;

// WriteBundle writes the report as a gzip-compressed tar: report.json
// (two-space indent), system.txt, dumps/<key>.json in key order,
// logs/<source>.txt, then the extra files sorted by name.  Members are
// regular files, mode 0644, owner 0:0 without names, modification time TS
// (or now when unset) rounded to the second; ustar headers, PAX only for
// what ustar cannot carry.  It fills each section's Files with the members
// derived from it, in r itself.
base::Status WriteBundle(const ByteSink& out, Report* r, const ExtraFiles& extra = {});
// logsEntryName: "logs/" + the logs data's "source" + ".txt", or
// "logs/extract.txt" for a missing, empty, "skipped" or path-like source.
std::string logsEntryName(const Section& logs);
// ImpliedName: "diag-<node>-<unix seconds>.tar.gz"; the node name trimmed
// of blanks and stripped of / and \, "node" when nothing is left.
std::string ImpliedName(std::string_view node, Time t);
// ResolveOutPath: a value ending in "/" or naming a directory gets
// ImpliedName inside it (the path cleaned); any other value is the path.
std::string ResolveOutPath(std::string_view out, std::string_view node, Time t);
// WriteBundleFile writes the bundle at path without following a link
// there: a new file gets mode 0666 less the umask, an existing regular
// file is truncated and rewritten, a symbolic link or anything but a
// regular file is refused.  A partly written file is left in place.
base::Status WriteBundleFile(const std::string& path, Report* r, const ExtraFiles& extra = {});

// cleanPath is Go's path cleaning: duplicate slashes, "." and "x/.."
// elements removed; "" becomes ".".
std::string cleanPath(std::string_view p);

}  // namespace drovantis::diag
