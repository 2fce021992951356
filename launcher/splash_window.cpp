/*
 * Shows a small splash window from a thread of its own, drawn with Xlib and Xft. The thread opens
 * its own display connection, builds a Splash, handles events until the close flag is set, then
 * frees the window before the connection. The flag is never reset, so a splash started after a
 * close request goes away at once.
 */
#include "launcher/splash_window.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>

#include "foundation/background_thread.h"
#include "foundation/platform_desktop.h"

namespace kivrel::launcher {

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 240;
constexpr const char* kBackground = "#0b0b0d";

// Set by _close_splash, read by the splash loop; the window itself never leaves its thread.
std::atomic<bool> g_close_requested{false};

// The spaces are pixels added above and below the line's font height.
struct Label {
  const char* text;
  const char* font;
  const char* colour;
  int space_above;
  int space_below;
};

// Segoe UI where it is installed, otherwise the desktop's sans-serif face.
constexpr Label kLabels[] = {
    {"Selvarin", "Segoe UI,sans-serif:size=46:weight=bold", "#ffd800", 38, 2},
    {"FROM INBOX TO INSIGHT", "Segoe UI,sans-serif:size=9", "#9c9ca3", 0, 0},
    {"Loading…", "Segoe UI,sans-serif:size=10", "#6a6a72", 22, 0},
};

// Xlib's default handler ends the process on any protocol error; the splash must never do that.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// The X resources of one splash, released in reverse order on every path.
class Splash {
 public:
  // A failure returns early and leaves the object partly built; ready() then answers false, and
  // the destructor frees what was made.
  explicit Splash(Display* d) : d_(d) {
    const int screen = DefaultScreen(d);
    visual_ = DefaultVisual(d, screen);
    colormap_ = DefaultColormap(d, screen);
    XftColor bg{};
    if (!XftColorAllocName(d, visual_, colormap_, kBackground, &bg)) return;
    background_ = bg.pixel;
    XftColorFree(d, visual_, colormap_, &bg);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // no frame, no title bar, stays above
    attrs.background_pixel = background_;
    // Centres the window: on a 1920 by 1080 screen it lands at 750, 420.
    const int left = (DisplayWidth(d, screen) - kWidth) / 2;
    const int top = (DisplayHeight(d, screen) - kHeight) / 2;
    window_ = XCreateWindow(d, RootWindow(d, screen), left, top, kWidth, kHeight, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    // Selected before the window is mapped, so that the first Expose, which causes the first
    // paint, is not missed.
    XSelectInput(d, window_, ExposureMask);
    draw_ = XftDrawCreate(d, window_, visual_, colormap_);
    for (int i = 0; i < 3; ++i) {
      fonts_[i] = XftFontOpenName(d, screen, kLabels[i].font);
      // The font is stored before its colour is tried, so it is closed even when the colour fails.
      // ready_labels_ counts labels that have both, which is also the number of colours to free.
      if (fonts_[i] == nullptr ||
          !XftColorAllocName(d, visual_, colormap_, kLabels[i].colour, &colours_[i])) {
        return;
      }
      ++ready_labels_;
    }
    XMapRaised(d, window_);
    XFlush(d);
  }

  // The display stays open here; _run_splash_window closes it afterwards.
  ~Splash() {
    for (int i = 0; i < ready_labels_; ++i) XftColorFree(d_, visual_, colormap_, &colours_[i]);
    for (XftFont* f : fonts_) {
      if (f != nullptr) XftFontClose(d_, f);
    }
    if (draw_ != nullptr) XftDrawDestroy(draw_);
    if (window_ != 0) XDestroyWindow(d_, window_);
    XFlush(d_);
  }

  bool ready() const { return window_ != 0 && draw_ != nullptr && ready_labels_ == 3; }

  void run() {
    const int fd = ConnectionNumber(d_);
    while (!g_close_requested.load()) {
      // XPending comes before poll because Xlib may already have read events into its own queue,
      // where poll on the socket would not see them.
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // count tells how many Expose events still follow; paint redraws everything, so only the
        // last one needs it.
        if (e.type == Expose && e.xexpose.count == 0) paint();
      }
      // The 100 ms limit lets an idle loop notice the close flag, which does not wake poll.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

 private:
  // Labels stacked from the top as a packed column, each centred across the window.
  void paint() {
    XClearWindow(d_, window_);
    int y = 0;
    for (int i = 0; i < 3; ++i) {
      const Label& l = kLabels[i];
      y += l.space_above;
      XGlyphInfo g{};
      const auto* text = reinterpret_cast<const FcChar8*>(l.text);
      // Xft wants bytes, not characters: "Loading…" is 8 characters but 10 bytes in UTF-8.
      const int len = static_cast<int>(std::char_traits<char>::length(l.text));
      XftTextExtentsUtf8(d_, fonts_[i], text, len, &g);
      // Xft draws from the baseline, so the ascent is added to the line's top. A text 300 pixels
      // wide starts at (420 - 300) / 2 = 60.
      XftDrawStringUtf8(draw_, &colours_[i], fonts_[i], (kWidth - g.xOff) / 2,
                        y + fonts_[i]->ascent, text, len);
      y += fonts_[i]->ascent + fonts_[i]->descent + l.space_below;
    }
    XFlush(d_);
  }

  Display* d_;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  unsigned long background_ = 0;
  Window window_ = 0;
  XftDraw* draw_ = nullptr;
  XftFont* fonts_[3] = {nullptr, nullptr, nullptr};
  XftColor colours_[3] = {};
  int ready_labels_ = 0;
};

}  // namespace

void start_splash() {
  if (!platform::has_display()) return;
  start_background_thread("splash", _run_splash_window);
}

void _run_splash_window() {
  // The handler applies to the whole process, not just to this connection.
  XSetErrorHandler(ignore_x_error);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  {
    // The inner block ends the splash's life before XCloseDisplay, since its destructor still uses
    // the connection.
    Splash splash(d);
    if (splash.ready()) splash.run();
  }
  XCloseDisplay(d);
}

// Returns without waiting, so the window may stay up for a moment afterwards.
void _close_splash() {
  g_close_requested.store(true);
}

}  // namespace kivrel::launcher
