/*
 * Draws a progress line that overwrites itself. Update drops calls that come too soon and passes
 * the rest to Draw, which pads the text to the widest line so far. Finish, also called by the
 * destructor, blanks that width and stops later drawing.
 */
#include "cli/terminal.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace ovl::cli {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

bool IsTerminal(int fd) { return console::IsTerminal(fd); }

// The label is kept as a view, so its characters must outlive the object.
Progress::Progress(std::ostream& err, std::string_view label, int64_t total, int fd, Unit unit)
    : err_(err),
      label_(label),
      total_(total),
      unit_(unit),
      enabled_(IsTerminal(fd)),
      start_(Clock::now()) {}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t done) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The first draw and a finished total skip the wait.
  if (done < total_ && drawn_ && now - last_draw_ < kRedrawInterval) return;
  Draw(done, now);
}

void Progress::Draw(int64_t done, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // A total of zero counts as complete, which avoids dividing by it.
  const int percent =
      total_ > 0 ? static_cast<int>(100 * static_cast<double>(done) / static_cast<double>(total_))
                 : 100;
  char text[160];
  if (unit_ == Unit::kBytes) {
    std::snprintf(text, sizeof text, "%.*s: %d%% (%.1f/%.1f MB)", static_cast<int>(label_.size()),
                  label_.data(), percent, static_cast<double>(done) / 1e6,
                  static_cast<double>(total_) / 1e6);
  } else {
    char left[32] = "";
    if (rate > 0 && done < total_) {
      // At 50 of 200 after 10 seconds the rate is 5/s, so 150 / 5 gives "30s left".
      std::snprintf(left, sizeof left, ", %.0fs left", static_cast<double>(total_ - done) / rate);
    }
    std::snprintf(text, sizeof text, "%.*s: %lld/%lld (%d%%, %.1f/s%s)",
                  static_cast<int>(label_.size()), label_.data(), static_cast<long long>(done),
                  static_cast<long long>(total_), percent, rate, left);
  }
  std::string line = "\r";
  line.append(text);
  // The carriage return takes no column.
  const size_t width = line.size() - 1;
  // Blanks wipe what a longer earlier line left behind.
  if (drawn_width_ > width) line.append(drawn_width_ - width, ' ');
  drawn_width_ = std::max(drawn_width_, width);
  err_ << line << std::flush;
  drawn_ = true;
  last_draw_ = now;
}

void Progress::Finish() {
  if (!drawn_) return;
  err_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_ = false;
  enabled_ = false;
}

}  // namespace ovl::cli
