/*
 * Writes the text request for a status dump and turns the daemon's reply into a Status. ParseDump
 * splits the reply with Lines, insists on an errno line first, then hands each key and value to
 * FillInterface or FillPeer. Which one depends on the current peer, set by public_key lines and
 * cleared by blank ones. A non-zero errno becomes an error whose text ErrnoCode can later turn
 * back into the number.
 */
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <type_traits>

#include "internal/uapi/uapi.h"

namespace drovantis::uapi {
namespace {

constexpr std::string_view kErrnoPrefix = "uapi errno=";

// Number reads a whole decimal field: text that is not a number gives 0, a
// number beyond the type's range its nearest limit.
template <class T>
T Number(std::string_view s) {
  if (s.empty()) return 0;
  if constexpr (std::is_unsigned_v<T>) {
    if (s.front() == '-') return 0;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still moves past all the digits, so this rejects "12x" but lets a too
  // large number reach the next test. For uint16_t, "70000" gives 65535.
  if (p != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  return ec == std::errc() ? v : T{0};
}

base::Error ErrnoError(int code) { return base::Error(fmt::format("{}{}", kErrnoPrefix, code)); }

// Lines gives the reply's lines the way a line scanner reads them: a
// trailing carriage return dropped, no empty line after a final line
// feed, and a line over 64 KiB ending the reply.
std::vector<std::string_view> Lines(std::string_view text) {
  constexpr size_t kMaxLine = 64 * 1024;
  // The views point into text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The long line and everything after it are dropped, while the lines before it are kept. The
    // length is measured with any carriage return still on.
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// Only allowed_ip collects repeated lines; for the other keys a later line replaces the earlier.
// Unknown keys are ignored, among them last_handshake_time_nsec, so handshake times have whole
// seconds.
void FillPeer(PeerStatus& p, std::string_view key, std::string_view value) {
  if (key == "endpoint") {
    p.Endpoint = value;
  } else if (key == "preshared_key") {
    p.PresharedKey = value;
  } else if (key == "allowed_ip") {
    p.AllowedIPs.emplace_back(value);
  } else if (key == "protocol_version") {
    p.Protocol = Number<int64_t>(value);
  } else if (key == "last_handshake_time_sec") {
    p.LastHandshake = std::chrono::sys_seconds(std::chrono::seconds(Number<int64_t>(value)));
  } else if (key == "tx_bytes") {
    p.TxBytes = Number<uint64_t>(value);
  } else if (key == "rx_bytes") {
    p.RxBytes = Number<uint64_t>(value);
  } else if (key == "persistent_keepalive_interval") {
    p.Keepalive = Number<uint16_t>(value);
  }
}

// A private_key line is passed over: the key stays with the daemon.
void FillInterface(Status& st, std::string_view key, std::string_view value) {
  if (key == "listen_port") {
    st.ListenPort = Number<uint16_t>(value);
  } else if (key == "fwmark") {
    st.Fwmark = Number<uint32_t>(value);
  } else if (key == "protocol_version") {
    st.Protocol = Number<int64_t>(value);
  }
}

}  // namespace

// The interface's fields come first, then those of the peers, which is why public_key and
// protocol_version appear twice. private_key is not asked for.
std::string GetRequest() {
  return "get=1\n"
         "public_key\nlisten_port\nfwmark\nprotocol_version\n"
         "public_key\npreshared_key\nendpoint\nallowed_ip\nprotocol_version\n"
         "last_handshake_time_sec\nlast_handshake_time_nsec\ntx_bytes\nrx_bytes\n"
         "persistent_keepalive_interval\n"
         "\n";
}

base::Result<Status> ParseDump(std::string_view reply) {
  auto lines = Lines(reply);
  if (lines.empty()) return base::Failf("uapi: пустой ответ");
  if (!lines.front().starts_with("errno=")) return base::Failf("uapi: нет errno");
  // 6 is the length of "errno=". A reply of "errno=2" becomes the error "uapi errno=2".
  if (int code = Number<int>(lines.front().substr(6)); code != 0) return base::Fail(ErrnoError(code));

  Status st;
  // The first public_key is the interface's own; each later one starts a peer, even without a
  // blank line before it.
  bool seenOwnKey = false;
  PeerStatus* peer = nullptr;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty()) {
      // Lines after a blank one count as the interface's until the next public_key.
      peer = nullptr;
      continue;
    }
    // Only the first "=" separates, so a value may end in "=" as base64 keys do. A line without
    // one is all key, with an empty value.
    auto eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (key == "public_key") {
      if (!seenOwnKey) {
        st.PublicKey = value;
        seenOwnKey = true;
        peer = nullptr;
      } else {
        // The pointer is replaced at every insertion, so none from before the list grew is used
        // again.
        peer = &st.Peers.emplace_back();
        peer->PublicKey = value;
      }
      continue;
    }
    if (peer) {
      FillPeer(*peer, key, value);
    } else {
      FillInterface(st, key, value);
    }
  }
  return st;
}

std::optional<int> ErrnoCode(const base::Error& err) {
  std::string_view m = err.Message();
  // The prefix must open the message: an error wrapped in further text in front gives nullopt,
  // like one of another kind.
  if (!m.starts_with(kErrnoPrefix)) return std::nullopt;
  return base::ParseInt(m.substr(kErrnoPrefix.size())).transform([](int64_t v) { return static_cast<int>(v); });
}

}  // namespace drovantis::uapi
