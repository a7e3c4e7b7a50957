// Starts the app and the bare window in turn, each with a fresh settings
// folder, and measures what the process costs from exec on: the time to its
// first visible frame, its resident and proportional memory and thread
// count at a fixed moment, and the CPU it uses idle after that. Prints the
// medians of both and the app's figures as ratios to the bare window's.
// bench/startup runs it inside a network namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The inherited environment, which environmentWith copies because posix_spawn takes an explicit
// envp.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The command line as parse reads it; runOnce reads it unchanged for every start.
struct Options {
  std::string app, bare, shim, work;
  int runs = 7;
  double at = 3;     // seconds after exec: memory and threads
  double idle = 10;  // seconds of idle CPU after that; 0: none
  std::vector<std::string> appArgs;
};

// One start's figures, filled by runOnce; row compares each field across runs by its median.
struct Sample {
  double firstFrameMs = -1;    // -1: no frame within the limit
  double firstFrameCpuMs = 0;  // CPU time of the whole process until then
  double rssMb = 0, pssMb = 0;
  int threads = 0;
  double idleCpuMs = 0;   // run time of every thread, from the scheduler
  long idleCpuTicks = 0;  // user + system clock ticks, as top counts them
};

// CLOCK_MONOTONIC, the clock the preloaded shim stamps the first frame with, so t0 can be
// subtracted from its stamp.
std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Returns at once when ns has already passed.
void sleepUntil(std::int64_t ns) {
  const std::int64_t now = monotonicNs();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

// A file that can't be opened gives empty text, which procField then reports as -1.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value (kB) after "Key:" in a /proc file of such lines; -1 when absent.
long procField(const std::string& text, const std::string& key) {
  // Matching "\nKey:" keeps "Pss" from matching inside "SwapPss:"; prepending a newline to the
  // text lets the first line match as well.
  const std::string k = "\n" + key + ":";
  const std::string t = "\n" + text;
  const auto at = t.find(k);
  if (at == std::string::npos) return -1;
  // strtol skips the spaces after the colon and stops at " kB": "Rss:    5120 kB" gives 5120.
  return std::strtol(t.c_str() + at + k.size(), nullptr, 10);
}

// The run time of every live thread, in nanoseconds.
std::int64_t threadRunNs(pid_t pid) {
  std::int64_t sum = 0;
  std::error_code ec;
  // With the error_code, a process that has gone yields no entries instead of throwing; a thread
  // whose schedstat can't be read adds nothing.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// utime + stime of the whole process, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses can hold spaces and ')', so the fields are found after the
  // last ')'; close + 2 skips ") " to reach field 3.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) in >> field;
  in >> utime >> stime;
  return utime + stime;
}

// Drops every inherited variable whose key one of `set` assigns, then appends `set`: HOME=/x
// inherited with set {"HOME=/y"} leaves only HOME=/y.
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      // Comparing with key + "=" keeps an inherited key "XDG" from counting as replaced by
      // "XDG_CONFIG_HOME=...".
      return s.compare(0, key.size() + 1, key + "=") == 0;
    });
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Null-terminated pointers into v's strings for posix_spawn; v must stay alive and unchanged while
// they are used.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Sample runOnce(const Options& o, const std::string& program, const std::vector<std::string>& args,
               const fs::path& cache, const std::string& tag) {
  const fs::path dir = fs::path(o.work) / tag;
  // Each tag gets its folder emptied first, so settings and the stamp of an earlier start never
  // carry over.
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  const fs::path frameFile = dir / "first-frame";
  // Own config and data folders per start, the cache the caller chose, and the shim preloaded and
  // told where to write its stamp.
  std::vector<std::string> env = environmentWith({
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + cache.string(),
      "LD_PRELOAD=" + o.shim,
      "KVN_FIRST_FRAME_FILE=" + frameFile.string(),
  });
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto envp = pointers(env);
  auto argvp = pointers(argv);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = (dir / "output.log").string();
  // Standard output goes to output.log and the next action makes standard error a copy of it, so
  // both land in the log the no-frame message names.
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);

  Sample s;
  pid_t pid = 0;
  // Taken just before the spawn, so the first-frame time includes exec and the loading of the
  // preloaded shim.
  const std::int64_t t0 = monotonicNs();
  if (int e = posix_spawn(&pid, program.c_str(), &files, nullptr, argvp.data(), envp.data())) {
    std::fprintf(stderr, "startup: can't start %s: %s\n", program.c_str(), std::strerror(e));
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&files);

  const std::int64_t atNs = t0 + std::int64_t(o.at * 1e9);
  // Polls the stamp file every millisecond until atNs; reading both numbers ends the wait, and
  // with no stamp by then firstFrameMs stays -1.
  while (monotonicNs() < atNs) {
    std::ifstream in(frameFile);
    long long ns = 0, cpu = 0;
    if (in >> ns >> cpu) {
      s.firstFrameMs = double(ns - t0) / 1e6;
      // The CPU figure is the process's own CPU clock, already counted from its start, so nothing
      // is subtracted.
      s.firstFrameCpuMs = double(cpu) / 1e6;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Memory and threads are read at the same moment after exec in every run, however early the
  // frame came.
  sleepUntil(atNs);
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string rollup = readFile(proc + "/smaps_rollup");
  // smaps_rollup gives kB; an absent field shows as -1/1024.
  s.rssMb = double(procField(rollup, "Rss")) / 1024;
  s.pssMb = double(procField(rollup, "Pss")) / 1024;
  s.threads = int(procField(readFile(proc + "/status"), "Threads"));
  if (o.idle > 0) {
    // The idle window runs from atNs to atNs + idle; both readings cover every thread of the
    // process.
    const std::int64_t run0 = threadRunNs(pid);
    const long ticks0 = cpuTicks(pid);
    sleepUntil(atNs + std::int64_t(o.idle * 1e9));
    s.idleCpuMs = double(threadRunNs(pid) - run0) / 1e6;
    s.idleCpuTicks = cpuTicks(pid) - ticks0;
  }
  // waitpid reaps the killed child so no zombie remains across runs.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (s.firstFrameMs < 0)
    std::fprintf(stderr, "startup: %s drew no frame within %.0f s; see %s\n", tag.c_str(), o.at,
                 log.c_str());
  return s;
}

// Sorts a copy. Odd count: the middle value; even: the mean of the two middle ones, {1,2,3,4}
// giving 2.5. runs is at least 1, so v is never empty here.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
std::vector<double> column(const std::vector<Sample>& s, F f) {
  std::vector<double> v;
  for (const auto& x : s) v.push_back(f(x));
  return v;
}

std::string loadAverage() {
  std::string s = readFile("/proc/loadavg");
  // Cuts at the third space, keeping the 1, 5 and 15 minute averages: "0.52 0.48 0.40 1/345 6789"
  // gives "0.52 0.48 0.40".
  const auto cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, cut);
}

// One figure: both medians, the app's as a ratio (when ratio) and as a
// difference, and the spread of both.
template <class F>
void row(const char* name, const char* unit, bool ratio, const std::vector<Sample>& bare,
         const std::vector<Sample>& app, F f) {
  const auto b = column(bare, f), a = column(app, f);
  const double mb = median(b), ma = median(a);
  std::printf("%-26s %9.1f %-3s %9.1f %-3s", name, mb, unit, ma, unit);
  // No ratio when the bare median is not positive, as when it drew no frame (-1).
  if (ratio && mb > 0)
    std::printf("  %5.2fx", ma / mb);
  else
    std::printf("  %6s", "");
  std::printf("  %+8.1f %-3s   (bare %.1f-%.1f, app %.1f-%.1f)\n", ma - mb, unit,
              *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()),
              *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string p = std::string("--") + name + "=";
      // Matches "--name=" as a prefix and returns the rest, which may be empty.
      if (a.compare(0, p.size(), p) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value("app"))
      o.app = *v;
    else if (auto v = value("bare"))
      o.bare = *v;
    else if (auto v = value("shim"))
      o.shim = *v;
    else if (auto v = value("work"))
      o.work = *v;
    else if (auto v = value("runs"))
      o.runs = std::max(1, std::atoi(v->c_str()));
    else if (auto v = value("at"))
      o.at = std::atof(v->c_str());
    else if (auto v = value("idle"))
      o.idle = std::atof(v->c_str());
    else if (auto v = value("app-arg"))
      o.appArgs.push_back(*v);
    else {
      std::fprintf(stderr,
                   "usage: %s --app=PATH --bare=PATH --shim=PATH --work=DIR [--runs=7] [--at=3] "
                   "[--idle=10] [--app-arg=ARG]...\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.app.empty() || o.bare.empty() || o.shim.empty() || o.work.empty()) parse(1, argv + argc);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Both programs need an X display; an empty DISPLAY counts as none.
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::fputs("startup: no DISPLAY to open the windows on\n", stderr);
    return 1;
  }
  fs::create_directories(o.work);
  // One shader cache for all runs: the first start of each fills it.
  const fs::path cache = fs::path(o.work) / "cache";
  // Emptied first so a cache left by an earlier invocation doesn't make the first start warm.
  fs::remove_all(cache);
  fs::create_directories(cache);
  const std::string loadBefore = loadAverage();

  // The cold start fills the shared cache, which every later app and bare run then finds warm.
  const Sample coldApp = runOnce(o, o.app, o.appArgs, cache, "app-cold");
  // Its own empty cache: the app's run has filled the shared one.
  const fs::path bareCache = fs::path(o.work) / "cache-bare-cold";
  fs::remove_all(bareCache);
  fs::create_directories(bareCache);
  const Sample coldBare = runOnce(o, o.bare, {}, bareCache, "bare-cold");
  std::vector<Sample> app, bare;
  for (int i = 0; i < o.runs; ++i) {
    // A B B A: neither goes first more often.
    const bool appFirst = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const std::string n = std::to_string(i);
      // Even i runs the app first, odd i the bare window first.
      if ((k == 0) == appFirst)
        app.push_back(runOnce(o, o.app, o.appArgs, cache, "app-" + n));
      else
        bare.push_back(runOnce(o, o.bare, {}, cache, "bare-" + n));
    }
  }

  std::printf(
      "Start-up: the app against a bare GLFW 400x720 window, %d interleaved runs each,\n"
      "medians (load average before %s, after %s)\n\n",
      o.runs, loadBefore.c_str(), loadAverage().c_str());
  std::printf("%-26s %13s %13s  %6s  %12s\n", "", "bare window", "app", "ratio", "difference");
  row("exec -> first frame", "ms", true, bare, app, [](auto& s) { return s.firstFrameMs; });
  row("CPU until the first frame", "ms", true, bare, app,
      [](auto& s) { return s.firstFrameCpuMs; });
  char name[64];
  std::snprintf(name, sizeof name, "RSS at %.0f s", o.at);
  row(name, "MB", true, bare, app, [](auto& s) { return s.rssMb; });
  std::snprintf(name, sizeof name, "PSS at %.0f s", o.at);
  row(name, "MB", true, bare, app, [](auto& s) { return s.pssMb; });
  std::snprintf(name, sizeof name, "threads at %.0f s", o.at);
  row(name, "", true, bare, app, [](auto& s) { return double(s.threads); });
  if (o.idle > 0) {
    std::snprintf(name, sizeof name, "idle CPU, %.0f s from %.0f s", o.idle, o.at);
    row(name, "ms", false, bare, app, [](auto& s) { return s.idleCpuMs; });
    row("idle CPU ticks, the same", "", false, bare, app,
        [](auto& s) { return double(s.idleCpuTicks); });
  }
  // Prints 0 as the ratio when the cold bare start drew no frame.
  std::printf(
      "\nFirst start with an empty shader cache: bare window %.1f ms, app %.1f ms (%.2fx)\n",
      coldBare.firstFrameMs, coldApp.firstFrameMs,
      coldBare.firstFrameMs > 0 ? coldApp.firstFrameMs / coldBare.firstFrameMs : 0.0);
  // Exit status 1 when any of the warm runs drew no frame; the two cold starts do not count.
  const bool allDrew =
      std::all_of(app.begin(), app.end(), [](auto& s) { return s.firstFrameMs > 0; }) &&
      std::all_of(bare.begin(), bare.end(), [](auto& s) { return s.firstFrameMs > 0; });
  return allDrew ? 0 : 1;
}
