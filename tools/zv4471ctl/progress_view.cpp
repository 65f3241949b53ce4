/*
 * Shows progress either as a bar redrawn in place or as plain lines, depending on terminal_.
 * barShown_ records whether the cursor stands on a bar's line, which line() and close() need to
 * know.
 */
#include "progress_view.h"

#include <fmt/format.h>

#include <algorithm>

namespace zvctl {

namespace {
// Back to the start of the line and clear it.
constexpr const char kClearLine[] = "\r\x1b[K";
}  // namespace

std::string renderBar(int percent, int width) {
  percent = std::clamp(percent, 0, 100);
  width = std::max(width, 1);
  // Integer division rounds down: at width 30, 30% fills 9 cells and 99% fills 29, so the bar is
  // full only at 100%.
  int filled = percent * width / 100;
  return fmt::format("[{}{}] {:3}%", std::string(static_cast<size_t>(filled), '#'),
                     std::string(static_cast<size_t>(width - filled), '.'), percent);
}

void ProgressView::drawBar() {
  out_ << kClearLine << renderBar(percent_, width_) << std::flush;
  barShown_ = true;
}

void ProgressView::progress(int percent) {
  percent_ = percent;
  if (terminal_)
    drawBar();
  else
    out_ << "progress " << percent << "%" << std::endl;
}

void ProgressView::line(const std::string& text) {
  if (!terminal_) {
    out_ << text << std::endl;
    return;
  }
  if (barShown_) {
    // The text replaces the bar on its line, and the bar is drawn again on the next one.
    out_ << kClearLine << text << "\n";
    drawBar();
  } else {
    out_ << text << std::endl;
  }
}

void ProgressView::complete() {
  if (!terminal_) return;
  percent_ = 100;
  drawBar();
  close();
}

void ProgressView::close() {
  if (terminal_ && barShown_) out_ << "\n" << std::flush;
  // With the flag cleared, a second close() prints nothing.
  barShown_ = false;
}

}  // namespace zvctl
