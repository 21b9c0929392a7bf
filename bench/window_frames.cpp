// Watches the pixels of the X screen for the start-up benchmark. Grabs the
// whole screen (shared memory) as fast as it can until its standard input
// closes, then prints one JSON line per change of the picture:
//   {"t": <CLOCK_MONOTONIC ns>, "hash": "<hex>", "content": <bool>}
// "content" is true when the area that differs from the first grab (the empty
// screen) holds more than one colour: a window that is only its background
// colour is still blank. Prints "ready" once the first grab is taken.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
};

bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_frames: no X display\n");
    return 1;
  }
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
  std::vector<std::uint32_t> empty;
  std::vector<Frame> frames;
  std::uint64_t last = 0;
  for (bool first = true;; first = false) {
    if (!first && stdin_closed()) break;
    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    const std::int64_t t = now_ns();
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over every pixel
    std::uint32_t seen = 0;
    bool have = false, content = false;
    if (first) empty.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixel(x, y);
        hash = (hash ^ p) * 1099511628211ull;
        if (first) {
          empty.push_back(p);
          continue;
        }
        if (content || p == empty[static_cast<std::size_t>(y) * width + x]) continue;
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
    if (first || hash != last) frames.push_back({t, hash, content});
    last = hash;
    usleep(2000);  // leaves the programs under test most of a core
  }
  for (const Frame& f : frames)
    std::printf("{\"t\": %lld, \"hash\": \"%016llx\", \"content\": %s}\n", static_cast<long long>(f.t),
                static_cast<unsigned long long>(f.hash), f.content ? "true" : "false");
  XShmDetach(display, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(display);
  return 0;
}
