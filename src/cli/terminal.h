#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace ovl::cli {

// The file descriptor of standard error.
inline constexpr int kStandardError = 2;

// A progress line on standard error, drawn only when standard error is a terminal: each
// update rewrites the line, for items "\r<label>: <done>/<total> (<p>%, <rate>/s, <t> left)",
// for bytes "\r<label>: <p>% (<done>/<total> MB)"; the line is wiped when the progress
// finishes or the object goes away, so whatever is written next starts on a clean line.
// Updates are drawn at most ten times a second, except the last one.
class Progress {
 public:
  enum class Unit { kItems, kBytes };

  // `err` is the stream behind file descriptor `fd`; nothing is drawn unless `fd` is a
  // terminal.
  Progress(std::ostream& err, std::string_view label, int64_t total, int fd = kStandardError,
           Unit unit = Unit::kItems);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  // `done` of the total are finished.
  void Update(int64_t done);
  // Ends the line, if one was drawn.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(int64_t done, Clock::time_point now);

  std::ostream& err_;
  std::string_view label_;
  int64_t total_;
  Unit unit_;
  bool enabled_;
  size_t drawn_width_ = 0;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

// True when file descriptor `fd` is a terminal.
bool IsTerminal(int fd);

}  // namespace ovl::cli
