#include "internal/dataplane/userspace/net/inbound.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/dataplane/userspace/net/udp.h"

namespace drovantis::dataplane {

bool InboundQueue::Push(Inbound&& in) {
  std::vector<Inbound> one;
  one.push_back(std::move(in));
  return PushBatch(one) == 0;
}

size_t InboundQueue::PushBatch(std::vector<Inbound>& batch) {
  size_t dropped = 0;
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return batch.size();
    for (auto& in : batch) {
      if (q_.size() >= cap_) {
        ++dropped;
        continue;
      }
      q_.push_back(std::move(in));
    }
    size_.store(q_.size(), std::memory_order_release);
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
  return dropped;
}

std::optional<Inbound> InboundQueue::Pop() {
  std::unique_lock lk(mu_);
  waiting_ = true;
  cv_.wait(lk, [&] { return closed_.load() || !q_.empty(); });
  waiting_ = false;
  if (closed_.load()) return std::nullopt;
  Inbound in = std::move(q_.front());
  q_.pop_front();
  size_.store(q_.size(), std::memory_order_release);
  return in;
}

bool InboundQueue::PopAll(std::deque<Inbound>& out, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (size_.load(std::memory_order_acquire) == 0 && !closed_.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lk(mu_);
  waiting_ = true;
  cv_.wait_for(lk, limit, [&] { return closed_.load() || !q_.empty(); });
  waiting_ = false;
  if (closed_.load()) return false;
  out.swap(q_);
  q_.clear();
  size_.store(0, std::memory_order_release);
  return true;
}

void InboundQueue::Shutdown() {
  {
    std::lock_guard lk(mu_);
    closed_.store(true);
  }
  cv_.notify_all();
}

DatagramReader::DatagramReader(size_t batch) : batch_(batch), hdrs_(batch), iov_(batch), ctl_(batch), srcs_(batch) {}

const std::string& DatagramReader::sourceText(const sockaddr_storage& sa, socklen_t len) {
  if (len != lastLen_ || std::memcmp(&sa, &lastAddr_, len) != 0) {
    lastSrc_ = FormatSockaddr(sa);
    std::memcpy(&lastAddr_, &sa, len);
    lastLen_ = len;
  }
  return lastSrc_;
}

int DatagramReader::Read(int fd, const std::string& pub, RecvBuffers& into, std::vector<Inbound>& out, size_t* count,
                         uint64_t* bytes) {
  *count = 0;
  *bytes = 0;
  while (into.bufs.size() < batch_) into.bufs.emplace_back(new uint8_t[kRecvBufSize]);
  for (size_t i = 0; i < batch_; ++i) {
    iov_[i] = {into.bufs[i].get(), kRecvBufSize};
    msghdr& m = hdrs_[i].msg_hdr;
    m = {};
    m.msg_iov = &iov_[i];
    m.msg_iovlen = 1;
    m.msg_name = &srcs_[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_control = ctl_[i].data();
    m.msg_controllen = ctl_[i].size();
  }
  int n = ::recvmmsg(fd, hdrs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) n = 0;
    out.clear();
    return n;
  }
  // The entries already in out are written over, so their strings keep
  // their room instead of one allocation per datagram.
  size_t k = 0;
  for (int i = 0; i < n; ++i) {
    msghdr& m = hdrs_[size_t(i)].msg_hdr;
    size_t len = hdrs_[size_t(i)].msg_len;
    if (len == 0) {
      ++*count;
      continue;
    }
    size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(c), sizeof g);
        if (g > 0) seg = size_t(g);
      }
    }
    const std::string& src = sourceText(srcs_[size_t(i)], m.msg_namelen);
    std::span<uint8_t> b(into.bufs[size_t(i)].get(), len);
    for (size_t off = 0; off < len; off += seg) {
      if (k == out.size()) out.emplace_back();
      Inbound& in = out[k++];
      in.pkt = b.subspan(off, std::min(seg, len - off));
      in.src = src;
      in.pub = pub;
      *bytes += in.pkt.size();
      ++*count;
    }
  }
  out.resize(k);
  return n;
}

}  // namespace drovantis::dataplane
