/*
 * Runs the command line given after the program name and exits with its code, flushing std::cout
 * first.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/drovantis/cli/app.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = drovantis::client::cli::Run(args, std::cerr);
  std::cout.flush();
  return code;
}
