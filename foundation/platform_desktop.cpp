/*
 * Shows a modal message box drawn directly with Xlib and Xft, and opens an address in the user's
 * browser. show_message_box() opens an X connection, builds a Dialog on it and stays in the
 * dialog's event loop until the user dismisses it. open_in_browser() goes through the candidate
 * commands in order, starts each as a detached process and watches it briefly to judge whether it
 * worked. Both return false when nothing could be shown or started, which leaves the caller to
 * choose another way.
 */
#include "foundation/platform_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/platform_env.h"

// POSIX leaves this declaration to the program. It is passed on below so that the opener inherits
// our environment.
extern char** environ;

namespace kivrel::platform {

namespace {

// Gives at least one line, even for empty text, and keeps empty ones: "a\n" becomes "a" and "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// One open X connection with the dialog's window and drawing resources, released in reverse.
class Dialog {
 public:
  Dialog(Display* d, std::string_view caption, std::string_view text, MessageIcon icon)
      : display_(d), lines_(split_lines(text)), icon_(icon) {
    const int screen = DefaultScreen(d);
    visual_ = DefaultVisual(d, screen);
    colormap_ = DefaultColormap(d, screen);
    font_ = XftFontOpenName(d, screen, "sans-serif:size=10");
    // Without a font no text can be measured. Leaving window_ at 0 makes ready() return false, and
    // the caller must check that before run().
    if (font_ == nullptr) return;
    int text_width = 0;
    for (const auto& line : lines_) text_width = std::max(text_width, width_of(line));
    line_height_ = font_->ascent + font_->descent + 2;
    // A longest line of 300 pixels gives 300 + 64 + 16 = 380; short texts get the minimum of 260.
    width_ = std::max(text_width + kTextLeft + kMargin, 260);
    // Three lines of 18 pixels give 16 + 54 + 16 + 28 + 16 = 130.
    height_ =
        kMargin + static_cast<int>(lines_.size()) * line_height_ + kMargin + kButtonH + kMargin;
    const int left = (DisplayWidth(d, screen) - width_) / 2;
    const int top = (DisplayHeight(d, screen) - height_) / 2;
    window_ = XCreateSimpleWindow(d, RootWindow(d, screen), left, top, width_, height_, 1,
                                  BlackPixel(d, screen), WhitePixel(d, screen));
    // Events are selected before the window is mapped, otherwise the first Expose could be missed
    // and the box would stay blank.
    XSelectInput(d, window_, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
    const std::string title(caption);
    Xutf8SetWMProperties(d, window_, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr,
                         nullptr);
    // With this protocol registered, the window manager's close button arrives as a ClientMessage,
    // which run() treats as a dismissal, and the window manager need not cut the connection.
    delete_atom_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, window_, &delete_atom_, 1);
    // Window managers read the initial state when a window is mapped, so the wish to stay above
    // others has to be set before XMapRaised.
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(d, window_, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    draw_ = XftDrawCreate(d, window_, visual_, colormap_);
    XftColorAllocName(d, visual_, colormap_, "#202020", &ink_);
    XftColorAllocName(d, visual_, colormap_, icon == MessageIcon::kError ? "#c62828" : "#f9a825",
                      &accent_);
    colors_ = true;
    XMapRaised(d, window_);
  }

  // Each resource is tested first, because the constructor may have stopped early. The drawing
  // context goes before the window it draws on, and the connection itself belongs to
  // show_message_box().
  ~Dialog() {
    if (colors_) {
      XftColorFree(display_, visual_, colormap_, &ink_);
      XftColorFree(display_, visual_, colormap_, &accent_);
    }
    if (draw_ != nullptr) XftDrawDestroy(draw_);
    if (window_ != 0) XDestroyWindow(display_, window_);
    if (font_ != nullptr) XftFontClose(display_, font_);
  }

  bool ready() const { return window_ != 0 && draw_ != nullptr; }

  void run() {
    for (;;) {
      XEvent e;
      XNextEvent(display_, &e);
      switch (e.type) {
        case Expose:
          // count is the number of Expose events still to follow; painting at 0 redraws once for a
          // whole series.
          if (e.xexpose.count == 0) paint();
          break;
        case KeyPress: {
          // Index 0 asks for the key without modifiers, so Shift or Caps Lock makes no difference.
          const KeySym k = XLookupKeysym(&e.xkey, 0);
          if (k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space) return;
          break;
        }
        case ButtonPress:
          if (in_button(e.xbutton.x, e.xbutton.y)) return;
          break;
        case ClientMessage:
          if (static_cast<Atom>(e.xclient.data.l[0]) == delete_atom_) return;
          break;
        default:
          break;
      }
    }
  }

 private:
  static constexpr int kMargin = 16, kTextLeft = 64, kButtonW = 80, kButtonH = 28;

  int width_of(const std::string& s) const {
    XGlyphInfo g{};
    XftTextExtentsUtf8(display_, font_, reinterpret_cast<const FcChar8*>(s.data()),
                       static_cast<int>(s.size()), &g);
    // xOff is the advance, not the inked width, so blanks at the end of a line count as well.
    return g.xOff;
  }
  int button_x() const { return (width_ - kButtonW) / 2; }
  int button_y() const { return height_ - kMargin - kButtonH; }
  // The right and lower edges are exclusive: in a box 260 wide the button covers x from 90 to 169.
  bool in_button(int x, int y) const {
    return x >= button_x() && x < button_x() + kButtonW && y >= button_y() &&
           y < button_y() + kButtonH;
  }
  void text(const XftColor& c, int x, int y, const std::string& s) {
    XftDrawStringUtf8(draw_, &c, font_, x, y, reinterpret_cast<const FcChar8*>(s.data()),
                      static_cast<int>(s.size()));
  }
  void paint() {
    XClearWindow(display_, window_);
    // The 32-pixel badge ends at x = 48, which leaves 16 pixels before the text column at
    // kTextLeft.
    XftDrawRect(draw_, &accent_, kMargin, kMargin, 32, 32);
    text(ink_, kMargin + 12, kMargin + 22, icon_ == MessageIcon::kError ? "×" : "!");
    // Xft places text by its baseline, so the first line sits one ascent below the margin.
    int y = kMargin + font_->ascent;
    for (const auto& line : lines_) {
      text(ink_, kTextLeft, y, line);
      y += line_height_;
    }
    GC gc = DefaultGC(display_, DefaultScreen(display_));
    XDrawRectangle(display_, window_, gc, button_x(), button_y(), kButtonW, kButtonH);
    // Centres the label by its baseline: with ascent 12 and descent 4 it lies (28 + 12 - 4) / 2 =
    // 18 below the button's top, leaving 6 pixels above and below the text.
    text(ink_, button_x() + (kButtonW - width_of("OK")) / 2,
         button_y() + (kButtonH + font_->ascent - font_->descent) / 2, "OK");
    XFlush(display_);
  }

  Display* display_;
  std::vector<std::string> lines_;
  MessageIcon icon_;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  XftFont* font_ = nullptr;
  Window window_ = 0;
  XftDraw* draw_ = nullptr;
  XftColor ink_{}, accent_{};
  bool colors_ = false;
  Atom delete_atom_ = 0;
  int width_ = 0, height_ = 0, line_height_ = 0;
};

// Xlib's default handler ends the process on any protocol error; a dialog must never do that.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Lists the commands to try, in order: the entries of BROWSER, separated by colons, then xdg-open
// as the last resort. "one:two -n %s" gives "one URL", "two -n URL" and "xdg-open URL".
std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  if (auto browser = env_value("BROWSER")) {
    std::stringstream entries(*browser);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      std::vector<std::string> argv;
      std::istringstream words(entry);
      bool placed = false;
      for (std::string w; words >> w;) {
        // The address is put in after the entry was split at blanks, so it stays one argument and
        // no shell interprets it.
        if (auto pos = w.find("%s"); pos != std::string::npos) {
          w.replace(pos, 2, url);
          placed = true;
        }
        argv.push_back(w);
      }
      if (argv.empty()) continue;
      if (!placed) argv.push_back(url);
      commands.push_back(std::move(argv));
    }
  }
  commands.push_back({"xdg-open", url});
  return commands;
}

// Started in a session of its own with no inherited output, so neither Ctrl+C in our console
// nor the browser's chatter reaches the other. Returns the child's id or -1.
pid_t spawn_detached(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, which must outlive the spawn call. The null entry at the end
  // marks the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal stays blocked and an ignored one stays ignored across exec, so the child gets
  // an empty mask and default handling for these three.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would have no effect.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

bool has_display() {
  return env_value("DISPLAY").has_value();
}

bool show_message_box(std::string_view caption, std::string_view text, MessageIcon icon) {
  if (!has_display()) return false;
  // Xlib keeps one error handler for the whole process, not one per connection, and this one stays
  // in place after the box closes.
  XSetErrorHandler(ignore_x_error);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  // Declared after display, so it is destroyed first, while the connection its resources need is
  // still open.
  Dialog dialog(display.get(), caption, text, icon);
  if (!dialog.ready()) return false;
  dialog.run();
  return true;
}

bool open_in_browser(const std::string& url) {
  using namespace std::chrono;
  for (const auto& argv : browser_commands(url)) {
    const pid_t pid = spawn_detached(argv);
    if (pid < 0) continue;
    // An opener that fails does so at once (xdg-open exits 3 when nothing can open the
    // address); one that is still running after a moment has started the browser.
    const auto deadline = steady_clock::now() + milliseconds(500);
    int status = 0;
    pid_t done = 0;
    // waitpid returns 0 while the child still runs, so this looks every 20 ms until it ends or
    // half a second has passed.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (done == 0) {
      // Someone has to collect the child's exit status, or it remains as a zombie while we run.
      // The detached thread waits for that without holding up the caller.
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return true;
    }
    // An opener that ended in time counts only with exit code 0; any other ending moves on to the
    // next command.
    if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  }
  return false;
}

}  // namespace kivrel::platform
