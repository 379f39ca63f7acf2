// The logger against spdlog's async logger (file sink only, same message text, a pattern
// shaped like our text line), in one run, interleaved over several rounds: the cost on the
// calling thread of one log entry, and the time until 1,000,000 entries are written to the
// file (the logger dropped, so its writer has drained and closed the file). Prints the
// median of each and the ratio zolk/spdlog. Then zolk's caller cost with the log on
// /dev/stdout (standard output a regular file) against the same calls to a log file, each line
// checked to have arrived: the ratio stdout/file.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_logger && build/bench/bench_logger
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "log/logger.h"
#include "platform/stream_writer.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "ZOLK.Lifecycle";
constexpr const char* kMessage = "kind=BeforeModulesStart module=database phase=async_start";
constexpr int kCallerEntries = 200'000;
constexpr int kDiskEntries = 1'000'000;
constexpr int kRounds = 7;

stdfs::path g_dir;

size_t count_lines(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// One round: the calls' cost per entry on this thread (set-up excluded), and the time from
// making the logger until the last entry is in the file and the writer has ended.
struct Sample {
  double caller_ns;
  double disk_ms;
};

Sample run_zolk(int entries, const std::string& file_name = "qrn.log") {
  stdfs::remove_all(g_dir);
  zolk::log::LogConfig config;
  config.file_name = file_name;
  config.console_enabled = false;
  config.max_bytes = uint64_t(1) << 40;  // the size check runs, rotation never happens
  auto start = Clock::now();
  Clock::time_point calls_start, calls_end;
  {
    zolk::log::Logger logger(config, zolk::fs::FileSystem(g_dir));
    calls_start = Clock::now();
    for (int i = 0; i < entries; ++i) (void)logger.log_message(zolk::log::LogLevel::Info, kTarget, kMessage);
    calls_end = Clock::now();
  }  // the last copy: the writer drains, closes and ends
  auto done = Clock::now();
  if (file_name == "qrn.log") {
    size_t lines = count_lines(g_dir / ".qrn" / "logs" / "qrn.log");
    if (lines != size_t(entries)) std::fprintf(stderr, "zolk wrote %zu of %d lines\n", lines, entries);
  }
  return {std::chrono::duration<double, std::nano>(calls_end - calls_start).count() / entries,
          std::chrono::duration<double, std::milli>(done - start).count()};
}

// `queue_items`: the caller rounds use a queue that holds the whole round, so they measure
// enqueueing, not waiting for the worker; the disk rounds use spdlog's default queue.
Sample run_spdlog(int entries, size_t queue_items) {
  stdfs::remove_all(g_dir);
  stdfs::create_directories(g_dir);
  stdfs::path file = g_dir / "spdlog.log";
  auto start = Clock::now();
  Clock::time_point calls_start, calls_end;
  {
    auto pool = std::make_shared<spdlog::details::thread_pool>(queue_items, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern("%E.%e [%l] %n event=%n - \"%v\" ctx={ event=\"%n\" }");
    calls_start = Clock::now();
    for (int i = 0; i < entries; ++i) logger->info(kMessage);
    calls_end = Clock::now();
    logger.reset();
    pool.reset();  // joins the worker after it has written the queue
  }
  auto done = Clock::now();
  size_t lines = count_lines(file);
  if (lines != size_t(entries)) std::fprintf(stderr, "spdlog wrote %zu of %d lines\n", lines, entries);
  return {std::chrono::duration<double, std::nano>(calls_end - calls_start).count() / entries,
          std::chrono::duration<double, std::milli>(done - start).count()};
}

// The log on /dev/stdout, standard output moved onto `out` (a regular file) for the round:
// the caller cost, once every line has arrived there (or 10 s have passed).
double run_zolk_to_stdout(const stdfs::path& out, int entries) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const double caller_ns = run_zolk(entries, "/dev/stdout").caller_ns;
  size_t lines = 0;
  for (auto end = Clock::now() + std::chrono::seconds(10); (lines = count_lines(out)) < size_t(entries) && Clock::now() < end;)
    usleep(1000);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (lines != size_t(entries)) std::fprintf(stderr, "zolk wrote %zu of %d lines to /dev/stdout\n", lines, entries);
  return caller_ns;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  g_dir = stdfs::temp_directory_path() / ("zolk_bench_logger_" + std::to_string(::getpid()));
  std::vector<double> zc, sc, zd, sd;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate who goes first, so neither always gets the warmer caches.
    bool zolk_first = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == zolk_first) zc.push_back(run_zolk(kCallerEntries).caller_ns);
      else sc.push_back(run_spdlog(kCallerEntries, size_t(1) << 18).caller_ns);
    }
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == zolk_first) zd.push_back(run_zolk(kDiskEntries).disk_ms);
      else sd.push_back(run_spdlog(kDiskEntries, spdlog::details::default_async_q_size).disk_ms);
    }
  }
  std::vector<double> file_calls, stdout_calls;
  const stdfs::path out = stdfs::temp_directory_path() / ("zolk_bench_logger_stdout_" + std::to_string(::getpid()));
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (round % 2 == 0)) file_calls.push_back(run_zolk(kCallerEntries).caller_ns);
      else stdout_calls.push_back(run_zolk_to_stdout(out, kCallerEntries));
    }
  }
  stdfs::remove(out);
  stdfs::remove_all(g_dir);
  std::printf("caller cost per entry (%d entries): zolk %.1f ns, spdlog async %.1f ns, median ratio zolk/spdlog = %.2fx\n",
              kCallerEntries, median(zc), median(sc), median(zc) / median(sc));
  std::printf("time until %d entries are on disk: zolk %.1f ms, spdlog async %.1f ms, median ratio zolk/spdlog = %.2fx\n",
              kDiskEntries, median(zd), median(sd), median(zd) / median(sd));
  std::printf("caller cost per entry (%d entries), log on /dev/stdout (a file) against a log file: %.1f ns, %.1f ns, median ratio stdout/file = %.2fx\n",
              kCallerEntries, median(stdout_calls), median(file_calls), median(stdout_calls) / median(file_calls));
  return 0;
}
