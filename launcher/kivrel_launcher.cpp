#include "launcher/kivrel_launcher.h"

#include <cstdio>

#include "foundation/version.h"

namespace kivrel::launcher {

int main(int, char**) {
  std::printf("Selvarin %s\n", kProgramVersion);
  return 0;
}

}  // namespace kivrel::launcher
