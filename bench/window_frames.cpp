// Watches the pixels of the X screen for the start-up benchmark. Grabs the
// whole screen (shared memory) as fast as it can until its standard input
// closes, then prints one JSON line per change of the picture:
//   {"t": <CLOCK_MONOTONIC ns>, "hash": "<hex>", "content": <bool>, "changed": [x0, y0, x1, y1]}
// "content" is true when the area that differs from the first grab (the empty
// screen) holds more than one colour: a window that is only its background
// colour is still blank. "changed" is the box of pixels that differ from the
// previous picture. Prints "ready" once the first grab is taken.
// Usage: window_frames [strip]: with a strip width, the rightmost pixels of
// each window on the screen count for nothing, so an overlay scrollbar that
// shows and fades there does not make a new picture.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Frame {
  std::int64_t t;
  std::uint64_t hash;
  bool content;
  int box[4];  // changed pixels: x0, y0, x1, y1 (exclusive); all 0 when none
};

struct Strip {
  int x0, y0, x1, y1;
};

// A window that goes between the listing and the query of its attributes is
// no error here: it is simply left out.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The right-hand strip of each window mapped on the root.
std::vector<Strip> window_strips(Display* display, Window root, int strip) {
  std::vector<Strip> strips;
  if (strip <= 0) return strips;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count) == 0) return strips;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    strips.push_back({a.x + a.width - strip, a.y, a.x + a.width, a.y + a.height});
  }
  if (children != nullptr) XFree(children);
  return strips;
}

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int strip = argc > 1 ? std::atoi(argv[1]) : 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_frames: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &shm, width, height);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(display, &shm);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  const auto pixel = [&](int x, int y) {
    return *reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line + x * 4) & 0xFFFFFF;
  };
  std::vector<std::uint32_t> empty, previous;
  std::vector<Frame> frames;
  std::uint64_t last = 0;
  // Per row, the columns that count: [0, width) less the strips over it.
  std::vector<std::vector<std::pair<int, int>>> spans(height);
  for (bool first = true;; first = false) {
    if (!first && stdin_closed()) break;
    const std::vector<Strip> strips = window_strips(display, root, strip);
    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    const std::int64_t t = now_ns();
    for (int y = 0; y < height; ++y) {
      auto& row = spans[y];
      row.assign(1, {0, width});
      for (const Strip& s : strips) {
        if (y < s.y0 || y >= s.y1) continue;
        std::vector<std::pair<int, int>> cut;
        for (const auto& [a, b] : row) {
          if (a < std::max(s.x0, 0)) cut.push_back({a, std::min(b, std::max(s.x0, 0))});
          if (b > s.x1) cut.push_back({std::max(a, s.x1), b});
        }
        row = std::move(cut);
      }
    }
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over every pixel that counts
    std::uint32_t seen = 0;
    bool have = false, content = false;
    int box[4] = {width, height, 0, 0};
    if (first) {
      empty.reserve(static_cast<std::size_t>(width) * height);
      previous.assign(static_cast<std::size_t>(width) * height, 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) empty.push_back(pixel(x, y));
    }
    for (int y = 0; y < height; ++y) {
      for (const auto& [x0, x1] : spans[y]) for (int x = x0; x < x1; ++x) {
        const std::uint32_t p = pixel(x, y);
        hash = (hash ^ p) * 1099511628211ull;
        const std::size_t at = static_cast<std::size_t>(y) * width + x;
        if (p != previous[at]) {
          previous[at] = p;
          box[0] = std::min(box[0], x);
          box[1] = std::min(box[1], y);
          box[2] = std::max(box[2], x + 1);
          box[3] = std::max(box[3], y + 1);
        }
        if (first || content || p == empty[at]) continue;
        if (!have) {
          seen = p;
          have = true;
        } else if (p != seen) {
          content = true;
        }
      }
    }
    if (first) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (box[2] == 0) box[0] = box[1] = 0;
    if (first || hash != last) frames.push_back({t, hash, content, {box[0], box[1], box[2], box[3]}});
    last = hash;
    usleep(2000);  // leaves the programs under test most of a core
  }
  for (const Frame& f : frames)
    std::printf("{\"t\": %lld, \"hash\": \"%016llx\", \"content\": %s, \"changed\": [%d, %d, %d, %d]}\n",
                static_cast<long long>(f.t), static_cast<unsigned long long>(f.hash), f.content ? "true" : "false",
                f.box[0], f.box[1], f.box[2], f.box[3]);
  XShmDetach(display, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(display);
  return 0;
}
