// Kept apart from raylib.h: Xlib's names collide with raylib's.
#include "window_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

std::vector<unsigned char> captureShownWindow(int width, int height) {
    GLFWwindow *window = glfwGetCurrentContext();
    Display *display = glfwGetX11Display();
    if (!window || !display) return {};
    // XSync waits until the server has handled every pending request, so the captured image
    // includes what was drawn before this call.
    XSync(display, False);
    XImage *image = XGetImage(display, glfwGetX11Window(window), 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    // A failed read returns an empty vector, the same result as having no window or display.
    if (!image) return {};
    std::vector<unsigned char> rgb;
    rgb.reserve((size_t)width * height * 3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned long p = XGetPixel(image, x, y);
            // Each channel is masked and shifted down by its mask's trailing zero bits: with
            // red_mask 0xFF0000 (16 zeros), pixel 0x12345678 gives 0x340000 >> 16 = 0x34.
            rgb.push_back((unsigned char)((p & image->red_mask) >> __builtin_ctzl(image->red_mask)));
            rgb.push_back((unsigned char)((p & image->green_mask) >> __builtin_ctzl(image->green_mask)));
            rgb.push_back((unsigned char)((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask)));
        }
    XDestroyImage(image);
    return rgb;
}
