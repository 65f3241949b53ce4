/*
 * Turns the samples of a burst into figures per run and prints the table that sums up a case.
 * figures() reduces one run's calls to median, p99 and max; printCase() takes these for all
 * servers and runs and shows their medians over the runs, by way of columns(), collect() and
 * percentile(). Nothing is kept between calls. Each server needs at least one run, since the range
 * columns read the first and last of the sorted maxima.
 */
#include "burst/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace burst {

namespace {

double ms(uint64_t ns) { return static_cast<double>(ns) * 1e-6; }

// Linear between the closest ranks; `v` sorted, not empty.
double percentile(const std::vector<double>& v, double p) {
  // For 50 values and p = 0.99 the rank is 0.99 * 49 = 48.51, so the result lies 51% of the way
  // from v[48] to v[49].
  double at = p * static_cast<double>(v.size() - 1);
  auto lo = static_cast<size_t>(at);
  // With a single value lo is 0, and the clamp keeps hi at 0 too instead of past the end.
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {percentile(v, 0.5), percentile(v, 0.99), v.back()};
}

// A duration in ms with about three significant digits.
std::string show(double v) {
  // The limits are tested before rounding, so 9.999 still takes the first branch and prints as
  // 10.00.
  if (v < 10) return fmt::format("{:.2f}", v);
  if (v < 100) return fmt::format("{:.1f}", v);
  return fmt::format("{:.0f}", v);
}

// Takes one number from each run and sorts them, so that callers can read the lowest at front()
// and the highest at back(), and pass the vector on to percentile().
template <class Get>
std::vector<double> collect(const std::vector<RunFigures>& runs, Get get) {
  std::vector<double> v;
  std::transform(runs.begin(), runs.end(), std::back_inserter(v), get);
  std::sort(v.begin(), v.end());
  return v;
}

// "median  p99  max  (min..max of the maxima)" over runs.
std::vector<std::string> columns(const std::vector<RunFigures>& runs, Spread RunFigures::*which) {
  // which picks wait or reply, f the figure within it. A cell is thus the median of the runs' own
  // figures, not a percentile over the calls of all runs pooled.
  auto med = [&](double Spread::*f) { return show(percentile(collect(runs, [&](const RunFigures& r) { return r.*which.*f; }), 0.5)); };
  std::vector<double> maxima = collect(runs, [&](const RunFigures& r) { return (r.*which).max; });
  return {med(&Spread::median), med(&Spread::p99), med(&Spread::max),
          show(maxima.front()) + ".." + show(maxima.back())};
}

void printRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i == 0)
        line += fmt::format("  {:<{}}", row[i], width[i]);
      else
        line += fmt::format("  {:>{}}", row[i], width[i]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    fmt::print("{}\n", line);
  }
}

}  // namespace

RunFigures figures(const std::vector<Sample>& samples, bool slowFirst) {
  RunFigures f;
  std::vector<double> wait, reply;
  // Index 0 is the slow call: counted in, its long sleep would become the maximum reply latency
  // and hide the other calls.
  for (size_t i = slowFirst ? 1 : 0; i < samples.size(); ++i) {
    // Both times are unsigned; Client::burst ends the program if a call started before it was
    // sent, so this difference cannot wrap.
    wait.push_back(ms(samples[i].startedNs - samples[i].sentNs));
    reply.push_back(ms(samples[i].repliedNs - samples[i].sentNs));
  }
  f.wait = spread(std::move(wait));
  f.reply = spread(std::move(reply));
  if (slowFirst && !samples.empty()) {
    f.slowWaitMs = ms(samples[0].startedNs - samples[0].sentNs);
    f.slowReplyMs = ms(samples[0].repliedNs - samples[0].sentNs);
  }
  return f;
}

void printCase(const std::string& title, const std::string& ideal,
               const std::vector<std::vector<RunFigures>>& runsByServer, bool slowFirst) {
  size_t runs = runsByServer.empty() ? 0 : runsByServer[0].size();
  fmt::print("\n{} ({} run{})\n", title, runs, runs == 1 ? "" : "s");
  fmt::print("  ideal: {}\n\n", ideal);
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"server", "median", "p99", "max", "max range", "median", "p99", "max", "max range"});
  for (size_t s = 0; s < runsByServer.size(); ++s) {
    std::vector<std::string> row{kServers[s].shown};
    for (auto which : {&RunFigures::wait, &RunFigures::reply}) {
      auto c = columns(runsByServer[s], which);
      row.insert(row.end(), c.begin(), c.end());
    }
    rows.push_back(std::move(row));
  }
  // The two group titles, each over its first column (printRows: two spaces before each).
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  // The indent, the name column and the gap after it: with "ours, thread per call" as the widest
  // name, 2 + 21 + 2 = 25. Columns 1 to 4 belong to the wait group, so the loop moves replyAt to
  // the start of column 5.
  size_t waitAt = 2 + width[0] + 2, replyAt = waitAt;
  for (size_t i = 1; i <= 4; ++i) replyAt += width[i] + 2;
  std::string groups(waitAt, ' ');
  groups += "wait before start (ms)";
  // If the four wait columns are narrower than their title, the second title moves right, so that
  // two spaces still part them.
  groups.resize(std::max(groups.size() + 2, replyAt), ' ');
  groups += "reply latency (ms)";
  fmt::print("{}\n", groups);
  printRows(rows);

  if (!slowFirst) return;
  fmt::print("\n  the slow call itself (median over runs, min..max):\n");
  std::vector<std::vector<std::string>> slow{{"server", "wait before start, ms", "reply latency, ms"}};
  for (size_t s = 0; s < runsByServer.size(); ++s) {
    auto range = [&](double RunFigures::*f) {
      std::vector<double> v = collect(runsByServer[s], [&](const RunFigures& r) { return r.*f; });
      return fmt::format("{} ({}..{})", show(percentile(v, 0.5)), show(v.front()), show(v.back()));
    };
    slow.push_back({kServers[s].shown, range(&RunFigures::slowWaitMs), range(&RunFigures::slowReplyMs)});
  }
  printRows(slow);
}

}  // namespace burst
