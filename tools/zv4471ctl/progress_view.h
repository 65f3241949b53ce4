// The human form of an enrollment or verification as it runs: on a terminal a progress bar
// redrawn in place, with advice lines printed above it; elsewhere one plain line per event.
#pragma once

#include <ostream>
#include <string>

namespace zvctl {

// "[###########.........................]  30%" with `width` cells between the brackets;
// the percentage is clamped to 0..100.
std::string renderBar(int percent, int width);

class ProgressView {
 public:
  ProgressView(std::ostream& out, bool terminal, int width = 30) : out_(out), terminal_(terminal), width_(width) {}

  // An accepted sample: the bar moves (terminal) or "progress N%" is printed.
  void progress(int percent);
  // A line of its own; on a terminal the bar is kept below it.
  void line(const std::string& text);
  // The operation completed: a full bar on a terminal (its line ended); nothing otherwise.
  void complete();
  // Ends the bar's line, so what follows starts on a fresh one.
  void close();

 private:
  void drawBar();

  std::ostream& out_;
  bool terminal_;
  int width_;
  bool barShown_ = false;
  int percent_ = 0;
};

}  // namespace zvctl
