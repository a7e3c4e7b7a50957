// Shows one part of the window's back buffer without swapping the whole
// window, where the GL driver offers it (GLX_MESA_copy_sub_buffer). With a
// software renderer a swap copies every pixel of the window to the X
// server; a frame that repainted only a few digits then copies only them.
#pragma once

struct GLFWwindow;

namespace kvn::kit {

// Loop thread, the window's context current. Whether presentPart can show
// this window's parts; checked once per process.
bool canPresentPart(GLFWwindow* window);
// Copies the rectangle (GL's window coordinates: rows from the bottom) of
// the back buffer to the window. Only after canPresentPart said yes.
void presentPart(GLFWwindow* window, int x, int y, int w, int h);

}  // namespace kvn::kit
