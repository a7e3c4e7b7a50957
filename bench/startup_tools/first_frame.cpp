// Preloaded into a program under measurement: the first buffer swap of a
// visible window writes CLOCK_MONOTONIC and the CPU time the process has
// used (both nanoseconds, decimal) to the file named by KVN_FIRST_FRAME_FILE. A hidden window's
// swap is no frame anyone sees, so it does not count.
#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<bool> g_written{false};

void writeNow() {
  timespec ts{}, cpu{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  const char* path = std::getenv("KVN_FIRST_FRAME_FILE");
  if (!path) return;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%lld %lld\n",
                              static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                              static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text, static_cast<size_t>(n)) != n)
    std::fputs("first-frame: short write\n", stderr);
  close(fd);
}

}  // namespace

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  using swapFunc = void (*)(GLFWwindow*);
  static const auto real = reinterpret_cast<swapFunc>(dlsym(RTLD_NEXT, "glfwSwapBuffers"));
  real(window);
  if (!g_written.load(std::memory_order_relaxed) && glfwGetWindowAttrib(window, GLFW_VISIBLE) &&
      !g_written.exchange(true)) {
    writeNow();
    if (std::getenv("KVN_FIRST_FRAME_EXIT")) _exit(0);
  }
}
