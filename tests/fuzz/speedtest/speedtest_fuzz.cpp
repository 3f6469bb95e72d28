// Speed-test datagrams from anyone on the port: the decoder must take any
// bytes, and what it accepts must encode back to the bytes it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/speedtest/speedtest.h"

using namespace drovantis::speedtest;

namespace {

Bytes reencode(const Message& m, size_t len) {
  switch (m.Type) {
    case msgHello:
      return encodeHello(m.TestID, m.Direction, m.DurationMs, m.Size, m.RateBps);
    case msgAck:
      return encodeAck(m.TestID);
    case msgReject:
      return encodeReject(m.TestID, m.Code, m.Reason);
    case msgData:
      return encodeData(m.TestID, m.Seq, m.Ts, len);
    case msgStop:
      return encodeStop(m.TestID, m.Sent);
    case msgStopBack:
      return encodeStopBack(m.TestID, m.Sent);
    case msgReport:
      return encodeReport(m.TestID, m.Received, m.Packets, m.MaxSeq, m.Bytes, m.StartNs, m.EndNs);
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > readBufLen) size = readBufLen;
  auto m = parse(ByteView(data, size));
  if (!m) return 0;
  Bytes again = reencode(*m, size);
  // The encoders write zero reserved bytes and zero DATA padding; compare
  // what the decoder read.
  size_t n = m->Type == msgData ? dataHdrLen : again.size();
  if (again.size() > size) std::abort();
  if (std::memcmp(again.data(), data, 6) != 0) std::abort();
  if (std::memcmp(again.data() + headerLen, data + headerLen, n - headerLen) != 0) std::abort();
  return 0;
}
