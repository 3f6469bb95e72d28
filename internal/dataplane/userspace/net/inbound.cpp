#include "internal/dataplane/userspace/net/inbound.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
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

int RecvBatch(int fd, std::vector<std::vector<uint8_t>>& bufs, std::vector<size_t>& lens,
              std::vector<sockaddr_storage>& srcs, std::vector<size_t>& segs) {
  size_t n = bufs.size();
  constexpr size_t kCtl = CMSG_SPACE(sizeof(int));
  std::vector<mmsghdr> hdrs(n);
  std::vector<iovec> iov(n);
  std::vector<std::array<char, kCtl>> ctl(n);
  lens.resize(n);
  srcs.resize(n);
  segs.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    hdrs[i].msg_hdr = {};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_name = &srcs[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    hdrs[i].msg_hdr.msg_control = ctl[i].data();
    hdrs[i].msg_hdr.msg_controllen = kCtl;
  }
  int got = ::recvmmsg(fd, hdrs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (int i = 0; i < got; ++i) {
    msghdr& m = hdrs[size_t(i)].msg_hdr;
    lens[size_t(i)] = hdrs[size_t(i)].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) segs[size_t(i)] = size_t(seg);
      }
    }
  }
  return got;
}

size_t AppendDatagrams(std::vector<Inbound>& out, std::span<const uint8_t> buf, size_t seg, const std::string& src,
                       const std::string& pub, uint64_t* bytes) {
  if (seg == 0) seg = buf.size();
  size_t n = 0;
  for (size_t off = 0; off < buf.size(); off += seg) {
    size_t len = std::min(seg, buf.size() - off);
    out.push_back(Inbound{std::vector<uint8_t>(buf.begin() + ptrdiff_t(off), buf.begin() + ptrdiff_t(off + len)), src, pub});
    *bytes += len;
    ++n;
  }
  return n;
}

int DatagramReader::Read(int fd, const std::string& pub, std::vector<Inbound>& out, size_t* count,
                         uint64_t* bytes) {
  *count = 0;
  *bytes = 0;
  // The entries already in out are written over, so their buffers serve
  // again instead of one allocation per datagram.
  size_t k = 0;
  int n = RecvBatch(fd, bufs_, lens_, srcs_, segs_);
  for (int i = 0; i < n; ++i) {
    std::span<const uint8_t> b(bufs_[size_t(i)].data(), lens_[size_t(i)]);
    if (b.empty()) {
      ++*count;
      continue;
    }
    std::string src = FormatSockaddr(srcs_[size_t(i)]);
    size_t seg = segs_[size_t(i)] == 0 ? b.size() : segs_[size_t(i)];
    for (size_t off = 0; off < b.size(); off += seg) {
      auto d = b.subspan(off, std::min(seg, b.size() - off));
      if (k == out.size()) out.emplace_back();
      Inbound& in = out[k++];
      in.pkt.assign(d.begin(), d.end());
      in.src = src;
      in.pub = pub;
      *bytes += d.size();
      ++*count;
    }
  }
  out.resize(k);
  return n;
}

}  // namespace drovantis::dataplane
