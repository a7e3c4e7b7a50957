#include <cstdio>
#include <cstdlib>

int main() {
  std::fprintf(stderr, "korvane-zovo: the window is not built yet\n");
  std::fflush(stderr);
  std::_Exit(0);
}
