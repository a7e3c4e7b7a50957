/*
 * Looks up the GLX_MESA_copy_sub_buffer entry point once and uses it to copy a rectangle of the
 * back buffer to the X window. The lookup returning null is how canPresentPart reports that the
 * driver lacks it.
 */
#include "ui/kit/present.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>

#include <cstring>
#include <string_view>

namespace kvn::kit {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

// Matches name only as a whole space-separated entry. For example, searching "GLX_A" in "GLX_AB
// GLX_A" first finds position 0, which is followed by 'B', and then finds position 7, which ends
// the string, so it returns true.
bool listed(std::string_view extensions, std::string_view name) {
  for (size_t at = extensions.find(name); at != std::string_view::npos;
       at = extensions.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || extensions[at - 1] == ' ') &&
        (end == extensions.size() || extensions[end] == ' '))
      return true;
  }
  return false;
}

CopySubBuffer copySubBuffer(GLFWwindow* window) {
  // The static initializer runs once with whichever window is passed first. It yields null without
  // an X display, without a GLX window, without an extension string, or when the extension is not
  // listed.
  static const CopySubBuffer fn = [window]() -> CopySubBuffer {
    Display* dpy = glfwGetX11Display();
    if (!dpy || !glfwGetGLXWindow(window)) return nullptr;
    const char* ext = glXQueryExtensionsString(dpy, DefaultScreen(dpy));
    if (!ext || !listed(ext, "GLX_MESA_copy_sub_buffer")) return nullptr;
    return reinterpret_cast<CopySubBuffer>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  }();
  return fn;
}

}  // namespace

bool canPresentPart(GLFWwindow* window) {
  return copySubBuffer(window) != nullptr;
}

void presentPart(GLFWwindow* window, int x, int y, int w, int h) {
  copySubBuffer(window)(glfwGetX11Display(), glfwGetGLXWindow(window), x, y, w, h);
}

}  // namespace kvn::kit
