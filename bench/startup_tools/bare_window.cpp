// The floor the start-up benchmark measures the app against: a GLFW window
// of the app's size, with the OpenGL context the app's toolkit asks for,
// cleared to the app's background and redrawn only when uncovered. With
// --beat=MS it also clears and swaps every MS milliseconds: the floor of a
// window that shows a change on every beat.
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void draw(GLFWwindow* w) {
  int width = 0, height = 0;
  glfwGetFramebufferSize(w, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glfwSwapBuffers(w);
}

}  // namespace

int main(int argc, char** argv) {
  double beat = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--beat=", 7) == 0) beat = std::atof(argv[i] + 7) / 1000;
  if (!glfwInit()) {
    std::fputs("bare-window: no display\n", stderr);
    return 1;
  }
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GL_TRUE);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_SAMPLES, 0);
  glfwWindowHint(GLFW_RED_BITS, 8);
  glfwWindowHint(GLFW_GREEN_BITS, 8);
  glfwWindowHint(GLFW_BLUE_BITS, 8);
  glfwWindowHint(GLFW_ALPHA_BITS, 8);
  glfwWindowHint(GLFW_STENCIL_BITS, 8);
  glfwWindowHint(GLFW_DEPTH_BITS, 24);
  glfwWindowHint(GLFW_RESIZABLE, GL_TRUE);
  GLFWwindow* w = glfwCreateWindow(400, 720, "bare window", nullptr, nullptr);
  if (!w) {
    std::fputs("bare-window: no OpenGL 3.3 core context\n", stderr);
    return 1;
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  glfwSetWindowRefreshCallback(w, draw);
  draw(w);
  double next = glfwGetTime() + beat;
  while (!glfwWindowShouldClose(w)) {
    if (beat <= 0) {
      glfwWaitEvents();
      continue;
    }
    glfwWaitEventsTimeout(next - glfwGetTime() > 0 ? next - glfwGetTime() : 0);
    if (glfwGetTime() < next) continue;
    draw(w);
    next += beat;
  }
  glfwTerminate();
}
