// Received datagrams on their way to a session's receive step: reading
// them from a socket in batches and the queue to the receive task.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drovantis::dataplane {

// Inbound is one received datagram waiting for the receive task.
struct Inbound {
  std::vector<uint8_t> pkt;
  std::string src;
  std::string pub;  // the hub whose per-hub socket read it; empty from the main socket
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

// RecvBatch reads up to bufs.size() buffers without waiting; gives the
// count (0 when none waits, -1 with errno on an error).  lens, srcs and segs
// are filled for each one read: a buffer holds consecutive datagrams of
// segs[i] bytes (the last may be shorter) when the kernel joined them, one
// datagram when segs[i] is 0.
int RecvBatch(int fd, std::vector<std::vector<uint8_t>>& bufs, std::vector<size_t>& lens,
              std::vector<sockaddr_storage>& srcs, std::vector<size_t>& segs);
// AppendDatagrams splits one received buffer (see RecvBatch) into queued
// datagrams from src; gives how many and adds their bytes to *bytes.
size_t AppendDatagrams(std::vector<Inbound>& out, std::span<const uint8_t> buf, size_t seg, const std::string& src,
                       const std::string& pub, uint64_t* bytes);
// The size of a receive buffer that can hold a joined run of datagrams.
inline constexpr size_t kRecvBufSize = 65536;

// DatagramReader is one reading task's buffers: Read takes what waits on a
// socket, up to batch buffers, and gives it as datagrams.
class DatagramReader {
 public:
  explicit DatagramReader(size_t batch) : bufs_(batch, std::vector<uint8_t>(kRecvBufSize)) {}
  // Read never waits.  It gives the number of buffers read (0 when none
  // waits, -1 with errno on an error) and replaces out with their non-empty
  // datagrams (written into the entries out already holds, so their
  // buffers are reused), marked with pub (the hub whose socket this is, or empty);
  // *count gets every datagram read and *bytes their bytes.
  int Read(int fd, const std::string& pub, std::vector<Inbound>& out, size_t* count, uint64_t* bytes);
  // Whether a read of n buffers filled them all, so that more may wait.
  bool Filled(int n) const { return n >= int(bufs_.size()); }

 private:
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<size_t> lens_, segs_;
  std::vector<sockaddr_storage> srcs_;
};

}  // namespace drovantis::dataplane
