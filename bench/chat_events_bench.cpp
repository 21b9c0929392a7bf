// Benchmark (not a test): a 2,000-delta answer (about 26 KB) through the
// turn's forwarder into a window stand-in, beside the same deltas sent as one
// window event each, in the same run, alternated, median of the rounds.
//
// The stand-in does what the window's side costs per event apart from the
// page's own work: the payload written as script text on the forwarder's
// thread, handed to a main thread of its own, read back there and its text
// appended. Figures: the events per answer, the time from the last delta
// sent to the whole text in place on the main thread, and the first delta's
// time to the main thread.

#include "bench_support.h"
#include "chat_kestrun/forwarder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace ck = velmor::chat_kestrun;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Scripts run one after the other on a thread of their own, as the window's
// main loop runs them.
class WindowStandIn final : public velmor::core::EventSink {
 public:
  WindowStandIn() : main_([this] { run(); }) {}
  ~WindowStandIn() override {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    main_.join();
  }

  void emit(std::string_view event, const json& payload) override {
    std::string script = fmt::format("window.__VELMOR_EVENT__&&window.__VELMOR_EVENT__({},{})",
                                     json(std::string(event)).dump(), payload.dump());
    {
      std::lock_guard g(mu_);
      scripts_.push_back(std::move(script));
      ++events_;
    }
    cv_.notify_all();
  }

  // Waits until the page holds `length` bytes of text; when that happened.
  Clock::time_point wait_for_text(std::size_t length) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.size() >= length; });
    return complete_at_;
  }
  Clock::time_point first_text_at() {
    std::lock_guard g(mu_);
    return first_at_;
  }
  std::size_t events() {
    std::lock_guard g(mu_);
    return events_;
  }
  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  void run() {
    for (;;) {
      std::string script;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !scripts_.empty(); });
        if (scripts_.empty()) return;
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
      // The page's receiver: the payload read back, its text added.
      const std::size_t open = script.find(",{");
      const json payload = json::parse(script.substr(open + 1, script.size() - open - 2));
      const std::string content = payload.value("content", "");
      {
        std::lock_guard g(mu_);
        if (text_.empty()) first_at_ = Clock::now();
        text_ += content;
        complete_at_ = Clock::now();
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> scripts_;
  std::string text_;
  std::size_t events_ = 0;
  Clock::time_point first_at_{}, complete_at_{};
  bool stop_ = false;
  std::thread main_;
};

struct Round {
  double after_last_ms = 0;  // last delta sent -> whole text in place
  double first_ms = 0;       // first delta sent -> its text in place
  std::size_t events = 0;
};

// One answer; `gathered` false sends one event per delta, as before.
Round answer(const std::vector<std::string>& deltas, std::size_t length, bool gathered) {
  WindowStandIn window;
  auto [tx, rx] = ck::chat_stream_channel();
  std::thread forwarder([&window, gathered, rx = std::move(rx)]() mutable {
    if (gathered) {
      ck::forward_chat_stream_events(window, std::move(rx), std::make_shared<ck::StreamAccumulators>(), 1);
      return;
    }
    while (auto event = rx.recv())
      if (auto out = ck::window_event(*event, 1)) window.emit(out->name, out->payload);
  });
  const auto first_sent = Clock::now();
  for (const std::string& d : deltas) tx.send(ck::stream::Text{d});
  const auto last_sent = Clock::now();
  tx.close();
  const auto complete = window.wait_for_text(length);
  forwarder.join();
  if (window.text().size() != length) velmor::bench::fail("the page's text differs from the answer");
  return Round{ms_between(last_sent, complete), ms_between(first_sent, window.first_text_at()), window.events()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  std::vector<std::string> deltas;
  std::size_t length = 0;
  for (int i = 0; i < 2000; ++i) {
    deltas.push_back(fmt::format("palabra{:05} ", i));  // 13 bytes
    length += deltas.back().size();
  }
  std::vector<double> ours_last, ours_first, anchor_last, anchor_first;
  std::vector<double> ours_events, anchor_events;
  for (int i = 0; i <= rounds; ++i) {
    // Alternated; the first round warms up.
    const bool ours_first_turn = i % 2 == 0;
    Round a{}, b{};
    if (ours_first_turn) {
      a = answer(deltas, length, true);
      b = answer(deltas, length, false);
    } else {
      b = answer(deltas, length, false);
      a = answer(deltas, length, true);
    }
    if (i == 0) continue;
    ours_last.push_back(a.after_last_ms);
    ours_first.push_back(a.first_ms);
    anchor_last.push_back(b.after_last_ms);
    anchor_first.push_back(b.first_ms);
    ours_events.push_back(static_cast<double>(a.events));
    anchor_events.push_back(static_cast<double>(b.events));
  }
  using velmor::bench::median;
  std::printf(
      "chat events, %zu deltas (%zu bytes) into a window stand-in (median of %d, alternated): gathered per frame "
      "%.0f events, text in place %.3f ms after the last delta, first delta %.3f ms | one event per delta "
      "(anchor) %.0f events, %.3f ms after the last delta, first delta %.3f ms | ratio %.2f\n",
      deltas.size(), length, rounds, median(ours_events), median(ours_last), median(ours_first), median(anchor_events),
      median(anchor_last), median(anchor_first), median(ours_last) / median(anchor_last));
  return 0;
}
