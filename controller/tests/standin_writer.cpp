// Rewrites the stand-in's state over and over, each time with a larger
// counter and a large payload, until it is killed: lets a test kill a
// process in the middle of a state write.

#include <cstdio>
#include <string>

#include "ppt_standin.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string payload(1 << 16, 'x');
  for (bool first = true;; first = false) {
    mirro::standin::UpdateState(argv[1], [&](nlohmann::json& s) {
      s["counter"] = s.value("counter", 0) + 1;
      s["payload"] = payload;
    });
    if (first) {
      std::puts("written");
      std::fflush(stdout);
    }
  }
}
