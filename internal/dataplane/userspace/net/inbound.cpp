/*
 * Reads UDP datagrams in batches into one large mapping and lists them as spans into it, without
 * copying the payload. Read offers some buffers to the kernel, then cuts each filled one into the
 * datagrams the kernel had joined. The spans stay valid only while the RecvBuffers stays mapped
 * and is not read into again.
 */
#include "internal/dataplane/userspace/net/inbound.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/dataplane/userspace/net/udp.h"

namespace drovantis::dataplane {

uint8_t* RecvBuffers::Get(size_t i, size_t count) {
  // Growing drops the old mapping with its contents, so pointers given out earlier become invalid.
  // Releasing first also leaves the object empty, not half set, when mmap fails.
  if (count_ < count) {
    Release();
    void* p = ::mmap(nullptr, count * kRecvBufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    base_ = static_cast<uint8_t*>(p);
    count_ = count;
  }
  return base_ + i * kRecvBufSize;
}

void RecvBuffers::Release() {
  if (base_) ::munmap(base_, count_ * kRecvBufSize);
  base_ = nullptr;
  count_ = 0;
}

DatagramReader::DatagramReader(size_t batch) : batch_(batch), hdrs_(batch), iov_(batch), ctl_(batch), srcs_(batch) {}

const std::string& DatagramReader::sourceText(const sockaddr_storage& sa, socklen_t len) {
  // lastLen_ starts at 0, so the first real address is formatted. After that a run of datagrams
  // from one sender reuses the text.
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
  // The whole batch is mapped at once (its pages cost nothing until
  // written), so that growing the read never moves buffers.
  if (!into.Get(0, batch_)) {
    out.clear();
    errno = ENOMEM;
    return -1;
  }
  size_t offer = std::min(want_, batch_);
  offered_ = offer;
  for (size_t i = 0; i < offer; ++i) {
    iov_[i] = {into.Get(i, batch_), kRecvBufSize};
    msghdr& m = hdrs_[i].msg_hdr;
    // Reset before each read because the kernel overwrites the name and control lengths with what
    // it actually stored.
    m = {};
    m.msg_iov = &iov_[i];
    m.msg_iovlen = 1;
    m.msg_name = &srcs_[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_control = ctl_[i].data();
    m.msg_controllen = ctl_[i].size();
  }
  int n = ::recvmmsg(fd, hdrs_.data(), static_cast<unsigned>(offer), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    // Nothing waiting is not an error: the caller gets 0 with an empty out, and -1 is kept for
    // real failures.
    if (errno == EAGAIN || errno == EWOULDBLOCK) n = 0;
    out.clear();
    return n;
  }
  // With a batch of 8, full reads offer 1, 2, 4 and then 8 buffers; a partly filled read leaves
  // the offer unchanged.
  if (size_t(n) == offer) want_ = std::min(2 * offer, batch_);
  // The entries already in out are written over, so their strings keep
  // their room instead of one allocation per datagram.
  size_t k = 0;
  for (int i = 0; i < n; ++i) {
    msghdr& m = hdrs_[size_t(i)].msg_hdr;
    size_t len = hdrs_[size_t(i)].msg_len;
    // An empty datagram is counted but gets no entry in out, so *count can exceed out.size().
    if (len == 0) {
      ++*count;
      continue;
    }
    size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(c), sizeof g);
        // Without a positive segment size the buffer is one datagram. With one, it is cut at that
        // step: 3000 bytes at 1400 give 1400, 1400 and 200.
        if (g > 0) seg = size_t(g);
      }
    }
    const std::string& src = sourceText(srcs_[size_t(i)], m.msg_namelen);
    std::span<uint8_t> b(into.Get(size_t(i), batch_), len);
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
  // Cuts off entries left from a larger earlier batch, whose spans would be stale.
  out.resize(k);
  return n;
}

}  // namespace drovantis::dataplane
