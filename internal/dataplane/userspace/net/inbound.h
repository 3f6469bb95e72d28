// Received datagrams on their way to a session's receive step: reading
// them from a socket in batches, into buffers that travel with the batch.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drovantis::dataplane {

// Inbound is one received datagram of a batch.
struct Inbound {
  std::span<uint8_t> pkt;  // in the RecvBuffers it was read into
  std::string src;
  std::string pub;  // the hub whose per-hub socket read it; empty from the main socket
};

// The size of a receive buffer that can hold a joined run of datagrams.
inline constexpr size_t kRecvBufSize = 65536;

// The receive buffers of one batch: datagrams are read into them and
// opened where they lie, so the buffers belong to the batch until it is
// done.  One anonymous mapping, made on the first read: the kernel backs
// only the pages datagrams were written to, and Release hands every page
// back to the system (freed heap memory would stay with the process).
class RecvBuffers {
 public:
  RecvBuffers() = default;
  ~RecvBuffers() { Release(); }
  RecvBuffers(const RecvBuffers&) = delete;
  RecvBuffers& operator=(const RecvBuffers&) = delete;

  // Buffer i of kRecvBufSize bytes, i < count; maps count buffers when
  // fewer are mapped (null when the mapping fails).
  uint8_t* Get(size_t i, size_t count);
  size_t Mapped() const { return count_; }
  void Release();

 private:
  uint8_t* base_ = nullptr;
  size_t count_ = 0;
};

// DatagramReader is one reading task's state for batched reads: Read takes
// what waits on a socket, up to batch buffers' worth, and gives it as
// datagrams in place.  A read offers one buffer at first, and twice as
// many after each read that filled all it offered, up to batch: a socket
// that gets a keepalive now and then keeps one buffer, a busy one soon
// reads full batches.  Shrink starts again from one.  Nothing is allocated per read once the buffers and
// the entries of out exist; a source address is formatted only when it
// differs from the last one read.
class DatagramReader {
 public:
  explicit DatagramReader(size_t batch);
  // Read never waits.  It gives the number of buffers read (0 when none
  // waits, -1 with errno on an error) and replaces out with their non-empty
  // datagrams, which point into into (written over the entries out already
  // holds, so their strings keep their room), marked with pub (the hub
  // whose socket this is, or empty); *count gets every datagram read and
  // *bytes their bytes.
  int Read(int fd, const std::string& pub, RecvBuffers& into, std::vector<Inbound>& out, size_t* count,
           uint64_t* bytes);
  // Whether a read of n buffers filled all the last read offered, so that
  // more may wait.
  bool Filled(int n) const { return n >= int(offered_); }
  void Shrink() { want_ = 1; }

 private:
  const std::string& sourceText(const sockaddr_storage& sa, socklen_t len);

  size_t batch_;
  size_t want_ = 1;     // buffers the next read offers
  size_t offered_ = 1;  // buffers the last read offered
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iov_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl_;
  std::vector<sockaddr_storage> srcs_;
  sockaddr_storage lastAddr_{};
  socklen_t lastLen_ = 0;
  std::string lastSrc_;
};

}  // namespace drovantis::dataplane
