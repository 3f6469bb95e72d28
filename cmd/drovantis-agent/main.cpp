#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kVersion = "1.0.1~dev-52";
}

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "-v" || a == "version" || a == "--version") {
      std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "drovantis-agent: the daemon is not built yet\n");
  return 2;
}
