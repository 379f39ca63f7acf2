// The logger's caller side (filter, sample, queue) and its writer thread (batch, format,
// rotate, append, report what it could not write), plus the process-wide list of live
// writers drained at exit.
#include "log/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/loss_report.h"
#include "platform/exit_work.h"
#include "platform/log_facade.h"
#include "platform/made_once.h"
#include "platform/runtime/at_fork.h"
#include "platform/random.h"
#include "platform/stream_writer.h"
#include "platform/temp_file.h"
#include "platform/text.h"

namespace zolk::log {

using platform::stream_writer::StreamId;

namespace {

constexpr size_t kFlushThreshold = 1000;
constexpr auto kFlushInterval = std::chrono::milliseconds(500);
constexpr auto kWakeInterval = std::chrono::milliseconds(100);
constexpr size_t kKeptCapacity = 16 * kFlushThreshold;
// How long a batch waits for the log file: for its lock, and for room when the file is a pipe
// or a device. Another zolk appender holds the lock for one write; a lock held longer is
// another program's, and a pipe that takes nothing has a reader that does not read: waiting
// for either would hold the writer and the logger's drop (which joins it) with it. The batch
// is lost and reported instead.
constexpr auto kFileWaitLimit = std::chrono::milliseconds(200);
// How often a log on a standard stream looks at what the program's descriptor is open on: once a
// millisecond, not for every line, whose fstat cost a log call about as much as all the rest.
constexpr auto kStreamLookInterval = std::chrono::milliseconds(1);

// A 24-bit uniform draw in [0, 1) from the calling thread's own generator.
float uniform_draw() {
  return float(uint32_t(platform::random_u64()) >> 8) * (1.0f / 16777216.0f);
}

// Fixed rates of well-known targets; "error" and "cache_miss" are always kept.
std::optional<float> fixed_rate(std::string_view target) {
  if (target == "warning") return 0.8f;
  if (target == "api_request") return 0.5f;
  if (target == "database_query") return 0.1f;
  if (target == "cache_hit") return 0.05f;
  return std::nullopt;
}

// Whether a message to `target` is kept. A number is drawn only for a rate strictly between
// 0 and 1, or for a fixed rate.
bool sampled_in(std::string_view target, float default_rate) {
  if (target == "error" || target == "cache_miss") return true;
  std::optional<float> rate = fixed_rate(target);
  if (!rate) {
    if (default_rate >= 1.0f) return true;
    if (default_rate <= 0.0f) return false;
    rate = default_rate;
  }
  return *rate > uniform_draw();
}

// What a loss report names: the log file and what failed.
std::string loss_failure(const std::filesystem::path& path, const Error& failure) {
  return debug_quote(fs::paths::to_text(path)) + ": " + failure.display();
}

// Lines that pipes were left cut short in, which no batch will finish: lost.
void add_lost(const std::vector<std::pair<std::filesystem::path, Error>>& cut) {
  for (const auto& [path, cut_by] : cut) LossReport::process().add(1, loss_failure(path, cut_by));
}

// Once the writers have ended, a line a pipe took in part stays cut, with no batch to come that
// would finish it: it is lost.
void add_cut_lines_lost() { add_lost(fs::FileSystem::take_cut_lines()); }

// Entries logged once the writers have ended (at exit) are written by their callers, all of
// them within one wait for the log file, which the first of them starts: a batch's wait, however
// many such entries come and whether or not any one of them waits it whole. What the file cannot
// take by then is lost. Once the exit work ran before the interpreter ended (a Python program),
// none waits at all. The steady clock's count; 0 until the first late entry.
std::atomic<std::chrono::steady_clock::rep> g_late_deadline{0};

std::chrono::milliseconds late_wait_left() {
  if (platform::exit_work::waits_ended()) return std::chrono::milliseconds(0);
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  Clock::rep deadline = 0;
  if (g_late_deadline.compare_exchange_strong(deadline, (now + kFileWaitLimit).time_since_epoch().count()))
    return kFileWaitLimit;
  const auto left = Clock::time_point(Clock::duration(deadline)) - now;
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

}  // namespace

class Logger::Writer {
 public:
  Writer(const LogConfig& c, fs::FileSystem fs)
      : fs_(std::move(fs)), file_name_(c.file_name), rotate_when_(c.rotate_when), max_bytes_(c.max_bytes),
        console_(c.console_enabled), file_(c.file_enabled), json_(c.json_format),
        log_stream_(file_ ? fs::paths::standard_stream(log_path()) : std::nullopt) {
    if (file_) fs::FileSystem::claim_pipe(log_path());
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      // The one failure a logger can have; the binding layer turns it into RuntimeError.
      if (file_) (void)fs::FileSystem::release_pipe(log_path());
      throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
    }
  }
  ~Writer() {
    stop();
    if (file_) add_lost(fs::FileSystem::release_pipe(log_path()));
  }

  void push(LogEntry entry) {
    bool write_now;
    {
      std::lock_guard lock(mu_);
      if (log_stream_) note_stream(entry.time);
      queue_.push_back(std::move(entry));
      if (!threaded_ && !shutdown_) start_in_child();
      if (queue_.size() >= kFlushThreshold) cv_.notify_one();
      write_now = ended_;
    }
    if (write_now) write_late();
  }

  // Writes what is queued and ends the thread; safe to call more than once.
  void stop() {
    std::call_once(stopped_, [this] {
      bool threaded;
      {
        std::lock_guard lock(mu_);
        shutdown_ = true;
        threaded = threaded_;
      }
      // The last batch waits for room in a standard stream's queue as a batch waits for a file.
      limit_room_wait(std::chrono::steady_clock::now() + kFileWaitLimit);
      cv_.notify_one();
      if (threaded) thread_.join();
      else flush_last();  // a forked child that could not start a thread of its own
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      // What came between the last batch and the line above; its loss, if any, is told by a
      // later report or as the process ends.
      std::lock_guard late(late_mu_);
      flush();
    });
  }

  // Ends write_stream's waits for room by `deadline`, or sooner where they were to end sooner.
  void limit_room_wait(std::chrono::steady_clock::time_point deadline) {
    const auto limit = deadline.time_since_epoch().count();
    for (auto now = room_by_.load(); limit < now && !room_by_.compare_exchange_weak(now, limit);) {
    }
  }

  // fork() copies this object but not its thread. The process-wide fork handlers (below)
  // hold every writer's lock across the fork, so the child finds the queue whole; there the
  // parent's thread can be neither joined nor detached nor signalled, and what is queued or
  // half written is the parent's to write. The child forgets all of it, keeping the settings,
  // and starts a thread of its own with its first entry. Joining the parent's thread hung the
  // child's exit for good.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_parent_thread() {
    // Placement news: the old objects belong to a thread that does not exist here, and their
    // destructors would terminate (a joinable thread) or undo half-done work of the parent.
    // The parent's thread handle is leaked on purpose: overwritten, never used again.
    new (&thread_) std::thread();
    threaded_ = false;
    new (&cv_) std::condition_variable();
    new (&stopped_) std::once_flag();
    new (&late_mu_) std::mutex();
    new (&batch_) std::vector<LogEntry>();
    new (&batch_made_for_) std::vector<MadeFor>();
    new (&scratch_) std::string();
    queue_.clear();
    made_for_.clear();
    room_by_ = kNoRoomLimit;
    mu_.unlock();
  }

 private:
  void run() {
    auto last_flush = std::chrono::system_clock::now();
    std::unique_lock lock(mu_);
    while (!shutdown_) {
      auto now = std::chrono::system_clock::now();
      auto elapsed = now > last_flush ? now - last_flush : std::chrono::system_clock::duration::zero();
      if (elapsed >= kFlushInterval || queue_.size() >= kFlushThreshold) {
        lock.unlock();
        flush();
        LossReport::process().tell_if_due();
        lock.lock();
        last_flush = now;
      }
      // The predicate catches a wake-up sent while the writer was busy flushing: without it
      // a full queue would sit for up to the whole interval.
      cv_.wait_for(lock, kWakeInterval, [this] { return shutdown_ || queue_.size() >= kFlushThreshold; });
    }
    lock.unlock();
    flush_last();
  }

  // What the report could not tell yet is told by a later report of any writer, or as the
  // process ends.
  void flush_last() {
    flush();
    LossReport::process().tell_if_due();
  }

  // An entry that comes once the writer has ended (the process is exiting, and a static
  // object's destructor, a later exit hook, a daemon thread or a finaliser logs) is written at
  // once by its caller, as the writer would have, within the one wait all such entries share
  // (late_wait_left; a standard stream's own, stream_writer::kLateWait). A loss, a line a pipe
  // took only in part included (no batch comes after to finish it), is counted and told as the
  // report's once-a-second rule allows, what is left as the library unloads (tell_losses_left),
  // after every exit handler; in a Python program at once.
  void write_late() {
    std::lock_guard late(late_mu_);
    flush(late_wait_left());
    add_cut_lines_lost();
    // In a Python program nothing may wait once the interpreter has ended, so a count kept for a
    // later report could be left to the unloading, which may not wait for it: told at once.
    if (platform::exit_work::ran_from_the_hook()) LossReport::process().tell_all();
    else LossReport::process().tell_if_due();
  }

  // Called with mu_ held, for a line made at `time` for the standard stream the log file is. It
  // goes to the file the stream is as the line is made, or nowhere: its batch is handed over
  // later, when the program may have put another on the number. Looked at once per
  // kStreamLookInterval: a line made in that moment after the program put another file on the
  // number is taken as made for the one before, and counted lost, or written there should the
  // program put that file back within the moment.
  void note_stream(std::chrono::system_clock::time_point time) {
    if (!(stream_looked_at_ <= time && time - stream_looked_at_ < kStreamLookInterval)) {
      stream_looked_at_ = time;
      looked_stream_ = platform::stream_writer::stream_now(*log_stream_);
    }
    if (made_for_.empty() || made_for_.back().second != looked_stream_) made_for_.emplace_back(queue_.size(), looked_stream_);
  }

  // Called with mu_ held. A failure leaves the entries queued for stop() to write.
  void start_in_child() {
    try {
      thread_ = std::thread([this] { run(); });
      threaded_ = true;
    } catch (const std::system_error&) {
    }
  }

  // Writes what is queued, waiting up to `limit` for the file. A batch the file cannot take is
  // lost whole (append_text leaves no part of it) and counted in the process's loss report.
  void flush(std::chrono::milliseconds limit = kFileWaitLimit) {
    {
      // The writer keeps the emptied vector of the last batch, so callers append into
      // storage that is already there.
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      queue_.swap(batch_);
      made_for_.swap(batch_made_for_);
      made_for_.clear();
    }
    if (!console_ && !file_) {  // drained, written nowhere
      batch_.clear();
      return;
    }
    const size_t lines = batch_.size();
    std::string content;
    content.reserve(batch_.size() * (json_ ? 160 : 128));
    std::vector<size_t> ends;  // where each line ends, for the console
    if (console_) ends.reserve(batch_.size());
    auto stream_changes = batch_made_for_.begin();
    for (size_t i = 0; i < batch_.size(); ++i) {
      const LogEntry& e = batch_[i];
      // Each entry's stream, from the queue's indices to the content's offsets.
      if (stream_changes != batch_made_for_.end() && stream_changes->first == i) (stream_changes++)->first = content.size();
      if (json_) append_json_line(content, e, scratch_);
      else append_text_line(content, e);
      if (console_) ends.push_back(content.size());
      content += '\n';
    }
    // A burst leaves a large vector behind; beyond a few flushes' worth it is given back.
    if (batch_.capacity() > kKeptCapacity) std::vector<LogEntry>().swap(batch_);
    else batch_.clear();
    size_t begin = 0;
    for (size_t end : ends) {
      platform::log_event(platform::LogLevel::Info, "zolk::log", std::string_view(content).substr(begin, end - begin));
      begin = end + 1;
    }
    if (file_) write_file(content, lines, limit);
    batch_made_for_.clear();
  }

  // A pipe keeps what it took of a batch it could not take whole: the lines it took whole are
  // written, and one it took in part is finished by the pipe's next batch, or told lost once it
  // cannot be (see FileSystem::append_lines). A device, or a file reached through a link, keeps
  // what it took too, but a line it took in part stays cut and is lost. The program's standard
  // streams are the writer of platform/stream_writer.h's: the batch is handed over, never waited
  // for, and its losses are told from there.
  void write_file(std::string& content, size_t lines, std::chrono::milliseconds limit) {
    (void)fs::ops::category_dir(fs_, "logs");  // made, or made again if removed meanwhile
    const std::filesystem::path path = log_path();
    if (std::optional<int> stream = fs::paths::standard_stream(path)) {
      write_stream(*stream, path, content);
      return;
    }
    fs::FileSystem::LinesAppended done;
    Status written = rotate_if_due(path);
    if (written.ok()) written = fs_.append_lines(path, content, limit, done);
    if (done.earlier_cut_lost) LossReport::process().add(1, loss_failure(path, *done.earlier_cut_lost));
    if (written.ok()) return;
    const auto kept_end = content.begin() + ptrdiff_t(done.kept);
    const size_t taken = size_t(std::count(content.begin(), kept_end, '\n')) + (done.last_cut ? 1 : 0);
    if (lines > taken) LossReport::process().add(lines - taken, loss_failure(path, written.error()));
  }

  // Hands the batch to the writer of standard stream `stream`, each part for the file the stream
  // was as its lines were made (a path that led elsewhere when the writer began: as it is now).
  // While the stream takes lines this thread waits for room in its queue, as for a slow disk,
  // until the writer is stopped (room_by_): only a stream that takes nothing loses lines.
  void write_stream(int stream, const std::filesystem::path& path, std::string& content) {
    const platform::stream_writer::RoomBy room_by = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(room_by_.load()));
    };
    auto lost = [path](size_t lines, const Error& failure, fs::FileSystem::LinesFate fate) {
      LossReport::process().add(lines, loss_failure(path, failure),
                                fate == fs::FileSystem::LinesFate::InDoubt ? Certainty::InDoubt : Certainty::Lost);
    };
    if (stream != log_stream_ || batch_made_for_.empty())
      batch_made_for_.assign(1, MadeFor(0, platform::stream_writer::stream_now(stream)));
    if (batch_made_for_.size() == 1) {
      fs::FileSystem::append_to_stream(stream, batch_made_for_[0].second, path, std::move(content), lost, room_by);
      return;
    }
    for (size_t k = 0; k < batch_made_for_.size(); ++k) {
      const size_t begin = batch_made_for_[k].first;
      const size_t end = k + 1 < batch_made_for_.size() ? batch_made_for_[k + 1].first : content.size();
      fs::FileSystem::append_to_stream(stream, batch_made_for_[k].second, path, content.substr(begin, end - begin), lost,
                                       room_by);
    }
  }

  // Renames a log file that reached the size limit to "<name>.<epoch ms>", or to the first
  // free "<name>.<epoch ms>.<n>" when that name is taken, so no earlier file is overwritten
  // (loggers over the same file rotate independently and may meet in one millisecond). Only a
  // regular file named directly is rotated: a link is looked at, not followed, since renaming it
  // moves a name that is not the logger's (run as root, /dev/stdout as the log file renamed the
  // system's link, #54), and a pipe or a device has no size to reach.
  Status rotate_if_due(const std::filesystem::path& path) const {
    // A name holding NUL would reach the system cut short and rotate another file; the
    // append that follows refuses such a name.
    if (!platform::ascii_iequals(rotate_when_, "size") || max_bytes_ == 0 || file_name_.find('\0') != std::string::npos) return {};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (uint64_t(st.st_size) < max_bytes_ || !path.has_parent_path()) return {};
    // Any time before the epoch fails, also one less than a millisecond before it.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return Error::other("timestamp error: second time provided was later than self");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    std::optional<std::string> name = fs::paths::file_name(path);
    if (!name || !platform::is_valid_utf8(*name)) name = "qrn.log";
    auto stem = *name + "." + std::to_string(ms);
    auto rotated = path.parent_path() / stem;
    // On any failure but a taken name the batch goes to the old name.
    for (int n = 1; platform::rename_no_replace(path, rotated) == std::errc::file_exists; ++n)
      rotated = path.parent_path() / (stem + "." + std::to_string(n));
    return {};
  }

  // The log file's path, in the `logs` category directory (fs::ops::category_dir). The writer
  // claims it for its life: a pipe there stays open from batch to batch (FileSystem::claim_pipe).
  std::filesystem::path log_path() const { return fs_.app_data_root() / "logs" / file_name_; }

  const fs::FileSystem fs_;
  const std::string file_name_;
  const std::string rotate_when_;
  const uint64_t max_bytes_;
  const bool console_, file_, json_;
  const std::optional<int> log_stream_;  // the standard stream the log file is, if it is one

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEntry> queue_;
  // Where the queue's entries for a standard stream begin to be made for another file of it
  // (the first entry's index, then each index where it changed).
  using MadeFor = std::pair<size_t, std::optional<StreamId>>;
  std::vector<MadeFor> made_for_;
  std::chrono::system_clock::time_point stream_looked_at_;  // note_stream's last look
  std::optional<StreamId> looked_stream_;                   // and what it saw
  static constexpr auto kNoRoomLimit = std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  std::atomic<std::chrono::steady_clock::rep> room_by_{kNoRoomLimit};  // how long write_stream waits for room
  bool shutdown_ = false;
  bool ended_ = false;    // the writer wrote its last batch: later entries are written by push
  bool threaded_ = true;  // whether thread_ runs in this process; false in a forked child
  std::mutex late_mu_;           // one write_late at a time, once the writer has ended
  std::vector<LogEntry> batch_;  // writer thread only, then write_late's
  std::vector<MadeFor> batch_made_for_;  // the same, its indices made content offsets
  std::string scratch_;          // writer thread only, then write_late's
  std::once_flag stopped_;
  std::thread thread_;
};

namespace {

// Writers alive in the process, so that exit can drain them. Never destroyed: loggers may
// outlive every static object. Each is listed by its address, with a weak reference that the
// drain takes a strong one from: it stops them without the list's lock, which a fork's handlers
// take before the locks a stopping writer takes (the writer of the streams' among them).
struct LiveWriters {
  std::mutex mu;
  std::unordered_map<Logger::Writer*, std::weak_ptr<Logger::Writer>> writers;
  bool drained = false;  // the exit's drain has been: a writer made now writes as entries come
};

LiveWriters& live_writers();

// Around fork(): no thread may hold a writer's lock, or the list's, when the child is made
// (the child has only the forking thread); then each writer of the child forgets its parent's
// thread (see Logger::Writer::forget_parent_thread).
void fork_prepare() {
  LiveWriters& l = live_writers();
  l.mu.lock();
  for (auto& [w, _] : l.writers) w->lock_for_fork();
  LossReport::process().lock_for_fork();
}
void fork_parent() {
  LiveWriters& l = live_writers();
  LossReport::process().unlock_after_fork();
  for (auto& [w, _] : l.writers) w->unlock_after_fork();
  l.mu.unlock();
}
void fork_child() {
  LiveWriters& l = live_writers();
  LossReport::process().forget_after_fork();
  for (auto& [w, _] : l.writers) w->forget_parent_thread();
  l.mu.unlock();
}

// At exit every writer still alive drains and is joined; one whose last owner is letting it go
// meanwhile drains in its own destructor. Their last batches' waits for room in a standard
// stream's queue end with the exit's drain of the streams, which comes next: one bound for all.
void drain_writers() {
  LiveWriters& l = live_writers();
  std::vector<std::shared_ptr<Logger::Writer>> alive;
  {
    std::lock_guard lock(l.mu);
    l.drained = true;
    for (auto& [_, ref] : l.writers)
      if (std::shared_ptr<Logger::Writer> kept = ref.lock()) alive.push_back(std::move(kept));
  }
  const auto room_by = platform::stream_writer::exit_drain_deadline();
  for (auto& w : alive) w->limit_room_wait(room_by);
  for (auto& w : alive) w->stop();
}

// Once the writer of the streams has had its wait, what every writer lost is told (what that
// writer dropped among it); the report, handed over after the streams' drain, is waited for
// within standard error's late bound.
void tell_losses() {
  add_cut_lines_lost();
  LossReport::process().tell_all();
}

// Made on first use or as the library loads, whichever comes first (platform/made_once.h), with
// its exit and fork handlers.
std::atomic<LiveWriters*> g_live_writers{nullptr};

void on_made() {
  platform::exit_work::set(platform::exit_work::Part::LogWriters, &drain_writers);
  platform::exit_work::set(platform::exit_work::Part::LossReport, &tell_losses);
  platform::runtime::at_fork(&fork_prepare, &fork_parent, &fork_child);
}

LiveWriters& live_writers() { return platform::made_once(g_live_writers, &on_made); }

[[maybe_unused]] LiveWriters& g_made_at_load = live_writers();

// What late entries (write_late) lost after the exit's report, told as the library unloads:
// after every exit handler and static object's destructor that might log (101: the last of the
// unloading functions). Once the interpreter of a Python program has ended nothing waits: the
// report is handed to the writer of standard error, which writes it should the process last
// that long.
[[gnu::destructor(101)]] void tell_losses_left() {
  tell_losses();
}

// A writer made after the exit's drain (by an exit hook that runs after the library's, or a
// daemon thread) would be drained by nobody: it is stopped at once, and writes each entry as it
// comes, as every writer does once the drain has stopped it.
std::shared_ptr<Logger::Writer> start_writer(const LogConfig& config, fs::FileSystem fs) {
  LiveWriters& live = live_writers();
  std::shared_ptr<Logger::Writer> writer(new Logger::Writer(config, std::move(fs)), [](Logger::Writer* w) {
    LiveWriters& l = live_writers();
    {
      std::lock_guard lock(l.mu);
      l.writers.erase(w);
    }
    delete w;
  });
  bool drained;
  {
    std::lock_guard lock(live.mu);
    live.writers.emplace(writer.get(), writer);
    drained = live.drained;
  }
  if (drained) writer->stop();
  return writer;
}

}  // namespace

Logger::Logger(const LogConfig& config, fs::FileSystem fs)
    : writer_(start_writer(config, std::move(fs))),
      level_(config.level),
      sampling_default_(config.sampling_default) {}

Status Logger::log_message(LogLevel level, std::string_view target, std::string_view message) const {
  if (level < level_ || !sampled_in(target, sampling_default_)) return {};
  writer_->push(LogEntry{std::chrono::system_clock::now(), level, std::string(target), std::string(message)});
  return {};
}

}  // namespace zolk::log
