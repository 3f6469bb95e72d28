// The line framing of the local control socket, shared by the agent's
// server and the command-line client: one compact JSON object per line,
// terminated by a single line feed, over a Unix stream connection whose
// reads and writes honour Go-style deadlines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::api {

// One request line: {"id","method","params"}.  Params is always an object
// (empty when the line had none or null); its numbers are doubles.
struct LocalRequest {
  int64_t Id = 0;
  std::string Method;
  base::Json Params = base::Json::object();
};

// One answer line: {"id","result","error"}, all three keys always written.
// A null Result is written as null; an empty Error means success.
struct LocalResponse {
  int64_t Id = 0;
  base::Json Result;
  std::string Error;
};

// LineConn owns one connected stream socket.  Deadlines apply to every
// read or write that starts after they are set; a zero time point clears
// them.  One reader and one writer may use it at the same time.
class LineConn {
 public:
  // Takes ownership of fd (made non-blocking here); name appears in errors.
  LineConn(int fd, std::string name);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  int Fd() const { return fd_; }
  void SetDeadline(base::Clock::time_point t);
  void SetReadDeadline(base::Clock::time_point t);
  void SetWriteDeadline(base::Clock::time_point t);

  // Read gives the bytes read (0 with eof true at the end of the stream).
  // A passed deadline gives an error of kind kTimeout.
  struct ReadResult {
    size_t n = 0;
    bool eof = false;
  };
  base::Result<ReadResult> Read(char* buf, size_t cap);
  // WriteAll writes every byte or fails (deadline, peer gone).
  base::Status WriteAll(std::string_view data);

  // CloseRead/CloseWrite shut one direction down; Close shuts both down and
  // releases the descriptor (idempotent; safe while another thread reads,
  // which then sees the end of the stream or an error).
  void CloseRead();
  void CloseWrite();
  void Close();
  // CloseNow is Close for a connection that no other thread uses any more:
  // it also releases the descriptor at once and reports the failure of
  // that ("close unix <name>: ..."); once closed it does nothing and
  // reports none.
  base::Status CloseNow();

 private:
  base::Status waitReady(short events, int64_t deadline_ns, std::string_view op);

  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  std::string name_;
  std::atomic<int64_t> read_deadline_{0};   // steady-clock ns; 0 = none
  std::atomic<int64_t> write_deadline_{0};
};

// dialUnix connects to a Unix stream socket, waiting at most limit (zero:
// no limit) for the connection to complete.
base::Result<std::unique_ptr<LineConn>> dialUnix(const std::string& path,
                                                base::Clock::duration limit = {});

struct LineRead {
  std::string line;  // without its line feed
  bool eof = false;  // the stream ended; line holds any unterminated rest
};

// readLine gives the next line from conn, reading 64 bytes at a time into
// buf, which keeps what follows the line for the next call.  With max_line
// non-zero, a line that grows beyond it fails (kind kNone, the text below).
base::Result<LineRead> readLine(LineConn& conn, std::string& buf, size_t max_line = 0);
// The text of the failure readLine gives for a line longer than max_line.
inline constexpr std::string_view kLineTooLong = "local: строка запроса длиннее 4 MiB";

// writeLine encodes resp and writes it with its line feed in one write;
// only an encoding failure ("local: marshal: ...") is reported.
base::Status writeLine(LineConn& conn, const LocalResponse& resp);

// encodeResponse gives the answer line without its line feed.
base::Result<std::string> encodeResponse(const LocalResponse& resp);
// encodeEvent gives {"data":...,"event":...} without its line feed.
base::Result<std::string> encodeEvent(std::string_view event, const base::Json& data);

// parseRequest decodes one request line: "local: неверный запрос: ..." when
// it is not a valid request, "local: пустой method" when it has no method.
base::Result<LocalRequest> parseRequest(std::string_view line);

}  // namespace drovantis::api
