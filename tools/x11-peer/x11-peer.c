/* Another application on the test display, for the global-shortcut tests.
 *
 *   x11-peer grab KEYCODE MODS...   grabs the X keycode on the root window with each modifier mask given
 *                                   (decimal X masks); prints "grabbed" and keeps the grabs until it is
 *                                   stopped, or prints "refused" and exits with status 2 when the server
 *                                   refuses one (another client holds it), releasing what it got.
 *   x11-peer window TITLE           maps a window of its own, prints "window <id>" and then one line
 *                                   "key <keycode> <state>" per key press it receives, until stopped.
 *                                   Like any application it tells the window manager the time of the
 *                                   user's last input (_NET_WM_USER_TIME), so that focus-stealing
 *                                   prevention weighs requests to take the focus from it.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int lastError = 0;

static int recordError(Display* dpy, XErrorEvent* event) {
  (void)dpy;
  lastError = event->error_code;
  return 0;
}

static int grab(Display* dpy, int keycode, int count, char** masks) {
  Window root = DefaultRootWindow(dpy);
  XSetErrorHandler(recordError);
  for (int i = 0; i < count; ++i) {
    lastError = 0;
    XGrabKey(dpy, keycode, (unsigned)atoi(masks[i]), root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    if (lastError != 0) {
      for (int j = 0; j < i; ++j) XUngrabKey(dpy, keycode, (unsigned)atoi(masks[j]), root);
      XSync(dpy, False);
      printf("refused\n");
      fflush(stdout);
      return 2;
    }
  }
  printf("grabbed\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(dpy, &event);
  }
  return 0;
}

static int window(Display* dpy, const char* title) {
  int screen = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 50, 50, 300, 200, 1, BlackPixel(dpy, screen),
                                 WhitePixel(dpy, screen));
  XStoreName(dpy, w, title);
  long pid = (long)getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char*)&pid, 1);
  XWMHints hints = {0};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, w, &hints);
  Atom userTime = XInternAtom(dpy, "_NET_WM_USER_TIME", False);
  XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(dpy, w);
  for (;;) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MapNotify) break;
  }
  printf("window %lu\n", (unsigned long)w);
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == KeyPress) {
      long time = (long)event.xkey.time;
      XChangeProperty(dpy, w, userTime, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&time, 1);
      XFlush(dpy);
      printf("key %u %u\n", event.xkey.keycode, event.xkey.state);
      fflush(stdout);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "x11-peer: cannot open the display\n");
    return 1;
  }
  if (argc >= 4 && strcmp(argv[1], "grab") == 0) return grab(dpy, atoi(argv[2]), argc - 3, argv + 3);
  if (argc == 3 && strcmp(argv[1], "window") == 0) return window(dpy, argv[2]);
  fprintf(stderr, "usage: x11-peer grab KEYCODE MODS... | x11-peer window TITLE\n");
  return 64;
}
