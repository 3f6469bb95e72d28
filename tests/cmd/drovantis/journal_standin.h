// A recording stand-in of the journal reader for the client's tests (the
// test machines run no journal).  It is a small script named journalctl
// in a directory of its own that the test puts first on PATH.  It writes
// its argument words, one a line, to args.txt beside itself, prints the
// file out.txt when present, prints err.txt on standard error, exits with
// the number in exit.txt (0 without it), and with -f among its arguments
// stays until it is killed.  A test changes those files to script it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace drovantis::client::testing {

class JournalStandIn {
 public:
  // dir must exist; the stand-in owns nothing else in it.
  explicit JournalStandIn(std::string dir) : dir_(std::move(dir)) {
    const std::string script = dir_ + "/journalctl";
    std::ofstream(script) << "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             ": > \"$d/args.txt\"\n"
                             "follow=0\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.txt\"; "
                             "[ \"$a\" = -f ] && follow=1; done\n"
                             "[ -f \"$d/out.txt\" ] && cat \"$d/out.txt\"\n"
                             "[ -f \"$d/err.txt\" ] && cat \"$d/err.txt\" >&2\n"
                             "if [ $follow = 1 ]; then : > \"$d/following\"; exec sleep 600; fi\n"
                             "[ -f \"$d/exit.txt\" ] && exit $(cat \"$d/exit.txt\")\n"
                             "exit 0\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~JournalStandIn() { setenv("PATH", oldPath_.c_str(), 1); }
  JournalStandIn(const JournalStandIn&) = delete;
  JournalStandIn& operator=(const JournalStandIn&) = delete;

  void Output(const std::string& text) const { std::ofstream(dir_ + "/out.txt", std::ios::binary) << text; }
  void Stderr(const std::string& text) const { std::ofstream(dir_ + "/err.txt") << text; }
  void Exit(int code) const { std::ofstream(dir_ + "/exit.txt") << code; }
  // Args of the last run; empty when it never ran.
  std::vector<std::string> Args() const {
    std::ifstream in(dir_ + "/args.txt");
    std::vector<std::string> words;
    for (std::string w; std::getline(in, w);) words.push_back(w);
    return words;
  }
  bool Following() const { return std::ifstream(dir_ + "/following").good(); }

 private:
  std::string dir_;
  std::string oldPath_;
};

}  // namespace drovantis::client::testing
