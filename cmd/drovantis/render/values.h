// Short value texts shared by the views, and the JSON printer behind
// --json.  Times are Unix seconds; "now" is nowUnix() (out.h).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::client::render {

// lastSeenStr: "-" for 0, else the age as "now", "%ds", "%dm" or "%dh".
std::string lastSeenStr(int64_t ts);
// connStateStr of {"enabled","connected"}: "on / up", "off / down", ...
std::string connStateStr(const base::Json& st);
// handshakeStr: "-" for 0, else the local wall-clock time hh:mm:ss.
std::string handshakeStr(int64_t ts);
// bpsStr: bits per second as "%.2f Gbit/s", "%.2f Mbit/s", "%.1f kbit/s" or
// "%.0f bit/s", by the first threshold reached.
std::string bpsStr(double bps);
// rttStr: "-" for 0 or less, "%.1fms" below 10, else "%.0fms".
std::string rttStr(double ms);
// agoStr: "никогда" for 0 or less, else "%dс", "%dм" or "%dч %dм" ago.
std::string agoStr(int64_t ts);
// okAgoStr: "ни разу" for 0 or less, else agoStr.
std::string okAgoStr(int64_t ts);

// goText is the default text of a value: texts as they are, numbers in the
// shortest form with an exponent when it is below -4 or from 6 up
// (1.7e+09, 1e-05), lists "[a b]", maps "map[k:v]" by key, null "<nil>".
std::string goText(const base::Json& v);

// printJSON prints v as one compact JSON line (sorted keys, <>& escaped);
// a value that cannot be encoded gives "json: ...".
base::Status printJSON(const base::Json& v);

}  // namespace drovantis::client::render
