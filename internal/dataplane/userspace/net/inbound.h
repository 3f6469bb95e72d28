// Received datagrams on their way to a session's receive step: reading
// them from a socket in batches, into buffers that travel with the batch,
// and the queue to the receive task.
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

// Inbound is one received datagram waiting for the receive task.
struct Inbound {
  std::span<uint8_t> pkt;  // in the RecvBuffers it was read into
  std::string src;
  std::string pub;  // the hub whose per-hub socket read it; empty from the main socket
};

// The receive buffers of one batch: datagrams are read into them and
// opened where they lie, so the buffers belong to the batch until it is
// done.  Allocated on the first read and kept for the next ones; the
// kernel touches only the bytes it writes.
struct RecvBuffers {
  std::vector<std::unique_ptr<uint8_t[]>> bufs;
};

// InboundQueue is a bounded queue with one consumer; producers never wait.
class InboundQueue {
 public:
  explicit InboundQueue(size_t cap) : cap_(cap) {}
  // Push gives false (and keeps nothing) when the queue is full or closed.
  bool Push(Inbound&& in);
  // PushBatch queues what fits and gives the number that did not.
  size_t PushBatch(std::vector<Inbound>& batch);
  // Pop waits for a datagram; nullopt once the queue is closed.
  std::optional<Inbound> Pop();
  // PopAll waits up to limit for datagrams and takes everything queued
  // (possibly nothing); false once the queue is closed.
  bool PopAll(std::deque<Inbound>& out, std::chrono::milliseconds limit);
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void Shutdown();

 private:
  // A consumer that just finished a batch looks again for this long before
  // it sleeps: under load the next datagram is usually that close, and a
  // sleep and wake-up per datagram would cost more than the wait.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Inbound> q_;
  std::atomic<size_t> size_{0};
  std::atomic<bool> closed_{false};
  bool waiting_ = false;
};

// The size of a receive buffer that can hold a joined run of datagrams.
inline constexpr size_t kRecvBufSize = 65536;

// DatagramReader is one reading task's state for batched reads: Read takes
// what waits on a socket, up to batch buffers' worth, and gives it as
// datagrams in place.  Nothing is allocated per read once the buffers and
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
  // Whether a read of n buffers filled them all, so that more may wait.
  bool Filled(int n) const { return n >= int(batch_); }

 private:
  const std::string& sourceText(const sockaddr_storage& sa, socklen_t len);

  size_t batch_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iov_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl_;
  std::vector<sockaddr_storage> srcs_;
  sockaddr_storage lastAddr_{};
  socklen_t lastLen_ = 0;
  std::string lastSrc_;
};

}  // namespace drovantis::dataplane
