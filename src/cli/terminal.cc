#include "cli/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace ovl::cli {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Progress::Progress(std::ostream& err, std::string_view label, int64_t total, int fd)
    : err_(err), label_(label), total_(total), enabled_(IsTerminal(fd)), start_(Clock::now()) {}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t done) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (done < total_ && drawn_ && now - last_draw_ < kRedrawInterval) return;
  Draw(done, now);
}

void Progress::Draw(int64_t done, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
  std::string line = "\r";
  line.append(label_);
  line.append(": ");
  line.append(std::to_string(done));
  line.push_back('/');
  line.append(std::to_string(total_));
  line.append(" (");
  line.append(rate_text);
  line.append("/s)");
  // Trailing blanks wipe what a longer earlier line left behind.
  line.append("   ");
  err_ << line << std::flush;
  drawn_ = true;
  last_draw_ = now;
}

void Progress::Finish() {
  if (!drawn_) return;
  err_ << '\n' << std::flush;
  drawn_ = false;
  enabled_ = false;
}

}  // namespace ovl::cli
