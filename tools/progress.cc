#include "tools/progress.h"

#include <algorithm>
#include <cstdio>

namespace kelo::tools {
namespace {

constexpr int kBarWidth = 30;
constexpr int kMinBarWidth = 10;
constexpr double kMaxEtaSeconds = 99999.0 * 3600;
// Carriage return to redraw the line in place, then erase to its end.
constexpr std::string_view kClearLine = "\r\x1b[K";

std::string formatSeconds(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

}  // namespace

Progress::Progress(std::ostream& out, std::ostream& notes, bool terminal, int64_t total,
                   Clock clock)
    : out_(out),
      notes_(notes),
      terminal_(terminal),
      total_(total),
      clock_(std::move(clock)),
      start_(clock_()) {}

std::string Progress::RateAndEta() const {
  double elapsed = std::chrono::duration<double>(clock_() - start_).count();
  if (worked_ == 0 || elapsed <= 0) return "--/s  ETA --:--:--";
  double rate = static_cast<double>(worked_) / elapsed;
  // Every remaining step is assumed to work: an estimate that errs long
  // when stored songs are skipped.
  double eta = std::min(static_cast<double>(total_ - done_) / rate, kMaxEtaSeconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f/s", rate);
  return std::string(buf) + "  ETA " + formatSeconds(eta);
}

void Progress::Step(std::string_view what, bool worked) {
  ++done_;
  if (worked) ++worked_;
  lastWhat_ = what;
  if (terminal_) {
    drawBar();
    return;
  }
  out_ << what << "  [" << done_ << '/' << total_ << "]  " << RateAndEta() << '\n';
  out_.flush();
}

void Progress::Note(std::string_view line) {
  if (terminal_ && barShown_) {
    out_ << kClearLine;
    out_.flush();
  }
  notes_ << line << '\n';
  notes_.flush();
  if (terminal_ && barShown_) drawBar();
}

void Progress::Finish() {
  if (terminal_ && barShown_) out_ << '\n';
  barShown_ = false;
  out_.flush();
}

void Progress::drawBar() {
  const std::string tail =
      "] " + std::to_string(done_) + '/' + std::to_string(total_) + "  " + RateAndEta() + "  ";
  int barWidth = kBarWidth;
  // A line as wide as the terminal or wider wraps, and each redraw then
  // lands on a new line: the bar shrinks first, then the step's text is cut.
  // One column stays free, as some terminals wrap on the last one.
  if (columns_ > 0) {
    const int room = columns_ - 1 - 1 - static_cast<int>(tail.size() + lastWhat_.size());
    barWidth = std::clamp(room, kMinBarWidth, kBarWidth);
  }
  const int64_t filled = total_ > 0 ? done_ * barWidth / total_ : barWidth;
  std::string line = '[' + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(barWidth - filled), '-') + tail + lastWhat_;
  if (columns_ > 0 && line.size() > static_cast<size_t>(columns_ - 1)) {
    line.resize(static_cast<size_t>(std::max(columns_ - 1, 0)));
  }
  out_ << kClearLine << line;
  out_.flush();
  barShown_ = true;
}

}  // namespace kelo::tools
