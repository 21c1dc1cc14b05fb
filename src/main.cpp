// Tessaroune: local dictation. The process entry.
#include <cstdio>

#include "platform/process.h"

int main() {
  tessaroune::platform::ignore_sigpipe();
  std::fprintf(stderr, "Tessaroune %s: the application shell is not built yet.\n", TESSAROUNE_VERSION);
  return 0;
}
