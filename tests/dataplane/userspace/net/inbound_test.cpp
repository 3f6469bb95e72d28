// Batched reads: a reader offers one buffer at first and twice as many
// after each read that filled them all, so a quiet socket keeps one buffer
// and a busy one soon reads whole batches; Shrink starts again from one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/inbound.h"

namespace drovantis::dataplane {
namespace {

struct Loopback {
  int rx = -1, tx = -1;
  sockaddr_in to{};
  Loopback() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    EXPECT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
  }
  ~Loopback() {
    ::close(rx);
    ::close(tx);
  }
  void Send(int n) {
    for (int i = 0; i < n; ++i) {
      uint8_t b[40] = {uint8_t(i)};
      ASSERT_EQ(::sendto(tx, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof b));
    }
  }
};

TEST(DatagramReader, OffersOneBufferFirstAndDoublesWhileReadsFill) {
  Loopback lo;
  DatagramReader reader(16);
  RecvBuffers bufs;
  std::vector<Inbound> out;
  size_t count = 0;
  uint64_t bytes = 0;

  lo.Send(20);
  std::vector<int> reads;
  int got = 0;
  while (got < 20) {
    int n = reader.Read(lo.rx, "", bufs, out, &count, &bytes);
    ASSERT_GT(n, 0);
    ASSERT_EQ(out.size(), size_t(n));
    EXPECT_EQ(out.front().pkt[0], uint8_t(got)) << "datagrams in the order sent";
    reads.push_back(n);
    got += n;
  }
  EXPECT_EQ(reads, (std::vector<int>{1, 2, 4, 8, 5}));
  EXPECT_EQ(bufs.Mapped(), 16u);
  EXPECT_EQ(reader.Read(lo.rx, "", bufs, out, &count, &bytes), 0) << "nothing waits";

  reader.Shrink();
  bufs.Release();
  EXPECT_EQ(bufs.Mapped(), 0u);
  lo.Send(3);
  EXPECT_EQ(reader.Read(lo.rx, "", bufs, out, &count, &bytes), 1) << "after Shrink a read offers one buffer";
  EXPECT_EQ(reader.Read(lo.rx, "", bufs, out, &count, &bytes), 2);
}

}  // namespace
}  // namespace drovantis::dataplane
