// bench_watch: starts one desktop program and measures its start, its idle state and its quit from outside,
// the same way for every program: the board server's log (when its lines appear), the window's pixels on the
// X display, and /proc (the main thread's state, memory, CPU time, context switches).
//
//   bench_watch --log FILE [--log FILE...] [--settle S] [--idle S] [--limit S] [--stop-child NAME]
//   [--menu-bar yes] -- PROGRAM ARGS...
//
// The program is started by this process (time 0 is just before exec). Prints one JSON object on stdout;
// every time is in milliseconds from the exec. Figures it cannot take are null. Of several --log files, the
// first that has content is read.
//
// - listening / work: the first board log line with "listening on" / "request GET /api/work".
// - freeze: the longest time the program's main thread was seen outside its event loop's wait (poll, ppoll,
//   epoll_wait, select) between two observations inside it, from the window's map until `work`.
// - window: the largest viewable top-level window whose _NET_WM_PID is the program's pid. Two regions are
//   sampled about every 8 ms: the top strip (full width, 100 rows) and a box at the centre. `firstScreen` is
//   the first sample from which on the top strip stays at its final pixels (the last sample, taken `settle`
//   seconds after `work`; up to 0.5% of its pixels may differ, for a text cursor); `firstPaint` the first
//   sample whose centre box or whose top strip below the menu bar (--menu-bar yes: the window has one) is not
//   one plain colour, or `firstScreen` when that comes first; `bare` the time after `firstPaint` and before
//   `firstScreen` during which both were one plain colour again. BENCH_WATCH_DUMP=FOLDER writes the distinct
//   strips and the samples there.
// - pss: the sum of Pss over the program and all its descendants at the end of `settle`.
// - idle: over the next `idle` seconds, the CPU time of that process tree (percent of one core), the
//   context switches of the main thread per second, and the board requests per minute (`idleRequests`: the
//   log's "request " lines, which the server writes with BOARD_LOG_REQUESTS=1).
// - quit: SIGTERM to the program (and to its child named --stop-child, for a program that does not stop its
//   server itself); `exit` when the program was reaped, `boardExit` when the process named `node` among its
//   descendants was gone, and `outlived` the names of descendants still there 0.5 s after the exit. Names
//   here are the file names of the processes' programs.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point t0;

double msSince0(Clock::time_point t = Clock::now()) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- /proc ------------------------------------------------------------------------------------------------

struct Stat {
  int ppid = 0;
  char state = '?';
  unsigned long long ticks = 0;  // utime + stime
  unsigned long long start = 0;  // start time, to tell a reused pid apart
  std::string name;
};

std::optional<Stat> readStat(int pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Stat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 20) return std::nullopt;
  // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19).
  stat.state = f[0][0];
  stat.ppid = std::atoi(f[1].c_str());
  stat.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  stat.start = std::stoull(f[19]);
  return stat;
}

// The program and all its descendants that are alive now, with their stats.
std::map<int, Stat> tree(int root) {
  std::map<int, Stat> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      if (auto stat = readStat(pid)) all[pid] = *stat;
    }
    closedir(dir);
  }
  std::map<int, Stat> members;
  if (all.count(root)) members[root] = all[root];
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, stat] : all) {
      if (!members.count(pid) && members.count(stat.ppid)) {
        members[pid] = stat;
        grew = true;
      }
    }
  }
  return members;
}

double pssMiB(const std::map<int, Stat>& members) {
  long kib = 0;
  for (auto& [pid, stat] : members) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Pss:", 0) == 0) kib += std::atol(line.c_str() + 4);
    }
  }
  return kib / 1024.0;
}

// The file name of the program a process runs. Its name in /proc/PID/stat is its main thread's, which a
// program may change: Node.js names its own "MainThread".
std::string programName(int pid, const Stat& stat) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? stat.name : exe.filename().string();
}

long contextSwitches(int pid) {
  std::istringstream in(
      readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status"));
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// Whether the main thread waits in its event loop: blocked in one of the calls that event loops wait in.
std::optional<bool> mainThreadWaits(int pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
  if (text.empty()) return std::nullopt;
  if (text.rfind("running", 0) == 0) return false;
  long number = std::atol(text.c_str());
  static const std::set<long> waits = {
      7 /*poll*/, 271 /*ppoll*/, 232 /*epoll_wait*/, 281 /*epoll_pwait*/, 441 /*epoll_pwait2*/, 23 /*select*/,
      270 /*pselect6*/};
  return waits.count(number) > 0;
}

// ---- the window ------------------------------------------------------------------------------------------

struct Target {
  Display* display = nullptr;
  ::Window id = 0;
  int width = 0, height = 0;
};

std::optional<long> windowPid(Display* display, ::Window window) {
  static Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

void findWindow(Target& w, int pid) {
  ::Window root = DefaultRootWindow(w.display), parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(w.display, root, &root, &parent, &children, &count)) return;
  int best = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(w.display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    if (windowPid(w.display, children[i]) != pid) continue;
    if (attributes.width * attributes.height > best) {
      best = attributes.width * attributes.height;
      w.id = children[i];
      w.width = attributes.width;
      w.height = attributes.height;
    }
  }
  if (children) XFree(children);
}

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

constexpr int kStripRows = 100;
constexpr int kBoxWidth = 240, kBoxHeight = 160;

struct Sample {
  double at;
  int strip;  // index into the distinct strips
  bool plainCentre;
};

// What the display shows at that place of the window: read from the root window, because the contents of
// child windows of another depth (a web view's) are undefined in an image of the window itself.
std::optional<std::vector<uint32_t>> grab(Target& w, int x, int y, int width, int height) {
  ::Window root = DefaultRootWindow(w.display), child;
  int rootX = 0, rootY = 0;
  if (!XTranslateCoordinates(w.display, w.id, root, x, y, &rootX, &rootY, &child)) return std::nullopt;
  XImage* image = XGetImage(w.display, root, rootX, rootY, width, height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    if (image->bits_per_pixel == 32) {
      const auto* line =
          reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(row) * image->bytes_per_line);
      for (int col = 0; col < width; ++col)
        pixels[static_cast<size_t>(row) * width + col] = line[col] & 0xffffff;
      continue;
    }
    for (int col = 0; col < width; ++col) {
      pixels[static_cast<size_t>(row) * width + col] = XGetPixel(image, col, row) & 0xffffff;
    }
  }
  XDestroyImage(image);
  return pixels;
}

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

std::string json(std::optional<double> value) {
  if (!value) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> logPaths;
  std::string stopChild;
  double settle = 3.0, idle = 3.0, limit = 60.0;
  bool menuBar = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (a == "--log")
      logPaths.push_back(argv[++i]);
    else if (a == "--settle")
      settle = std::atof(argv[++i]);
    else if (a == "--idle")
      idle = std::atof(argv[++i]);
    else if (a == "--limit")
      limit = std::atof(argv[++i]);
    else if (a == "--stop-child")
      stopChild = argv[++i];
    else if (a == "--menu-bar")
      menuBar = std::string(argv[++i]) == "yes";
  }
  if (i >= argc || logPaths.empty()) {
    std::fprintf(stderr,
                 "usage: bench_watch --log FILE [--settle S] [--idle S] [--limit S] "
                 "[--stop-child NAME] -- PROGRAM ARGS...\n");
    return 2;
  }

  Target window;
  window.display = XOpenDisplay(nullptr);
  if (!window.display) {
    std::fprintf(stderr, "bench_watch: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignoreXErrors);

  t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[i], argv + i);
    _exit(127);
  }

  std::optional<double> listening, work, mapped, firstPaint, firstScreen;
  double freeze = 0;
  std::optional<double> lastWait, busySince;
  bool seenWait = false;
  size_t logOffset = 0;
  std::string logLine;
  std::vector<std::vector<uint32_t>> strips;
  std::vector<Sample> samples;
  std::optional<int> exitedEarly;
  int tick = 0;

  for (;;) {
    double now = msSince0();
    if (now > limit * 1000 || (work && now > *work + settle * 1000)) break;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exitedEarly = status;
      break;
    }

    // The board log, line by line as it grows.
    std::string log;
    for (const auto& path : logPaths) {
      if (log.empty()) log = readFile(path);
    }
    if (log.size() > logOffset) {
      logLine += log.substr(logOffset);
      logOffset = log.size();
      for (size_t nl; (nl = logLine.find('\n')) != std::string::npos; logLine.erase(0, nl + 1)) {
        std::string line = logLine.substr(0, nl);
        if (!listening && line.find("listening on") != std::string::npos) listening = now;
        if (!work && line.find("request GET /api/work") != std::string::npos) work = now;
      }
    }

    // The main thread, from the window's map on (before it, toolkits wait in poll for X replies too): a
    // freeze lasts from the last wait seen to the next one, when busy in between.
    if (!work && mapped) {
      if (auto waits = mainThreadWaits(pid)) {
        if (*waits) {
          if (busySince && lastWait) freeze = std::max(freeze, now - *lastWait);
          busySince.reset();
          lastWait = now;
          seenWait = true;
        } else if (seenWait && !busySince) {
          busySince = now;
        }
      }
    }

    if (tick++ % 4 == 0) {
      if (!window.id) {
        findWindow(window, pid);
        if (window.id) mapped = now;
      }
      if (window.id) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(window.display, window.id, &attributes) &&
            attributes.map_state == IsViewable) {
          window.width = attributes.width;
          window.height = attributes.height;
          int rows = std::min(kStripRows, window.height);
          auto strip = grab(window, 0, 0, window.width, rows);
          int bw = std::min(kBoxWidth, window.width), bh = std::min(kBoxHeight, window.height);
          auto box = grab(window, (window.width - bw) / 2, (window.height - bh) / 2, bw, bh);
          if (strip && box) {
            bool plain = std::all_of(box->begin(), box->end(), [&](uint32_t p) { return p == box->front(); });
            if (strips.empty() || *strip != strips.back()) strips.push_back(std::move(*strip));
            samples.push_back({now, static_cast<int>(strips.size()) - 1, plain});
          }
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The pictures: the final strip is the last one seen.
  std::optional<double> bare;
  if (!samples.empty() && work) {
    const auto& final = strips[samples.back().strip];
    size_t allowed = final.size() / 200;
    std::vector<bool> atFinal(strips.size());
    for (size_t s = 0; s < strips.size(); ++s) atFinal[s] = differing(strips[s], final) <= allowed;
    size_t from = samples.size();
    while (from > 0 && atFinal[samples[from - 1].strip]) --from;
    firstScreen = samples[from].at;

    // The content begins below a menu bar: the rows at the top of the first drawn frame that are not the
    // colour of its last row.
    int stripWidth = static_cast<int>(final.size() / kStripRows);
    auto rowPlain = [&](const std::vector<uint32_t>& strip, int row, uint32_t colour) {
      for (int col = 0; col < stripWidth; ++col) {
        if (strip[static_cast<size_t>(row) * stripWidth + col] != colour) return false;
      }
      return true;
    };
    int contentTop = 0;
    if (menuBar) {
      for (auto& strip : strips) {
        uint32_t ground = strip.back();
        if (rowPlain(strip, 0, ground)) continue;  // nothing drawn yet
        for (int row = 0; row < kStripRows; ++row) {
          if (!rowPlain(strip, row, ground)) contentTop = row + 1;
        }
        break;
      }
    }
    // Painted: something on the content besides one plain colour, at the top or in the centre.
    std::vector<bool> plainTop(strips.size());
    for (size_t k = 0; k < strips.size(); ++k) {
      bool plain = true;
      uint32_t ground = strips[k].back();
      for (int row = contentTop; row < kStripRows && plain; ++row) plain = rowPlain(strips[k], row, ground);
      plainTop[k] = plain;
    }
    auto painted = [&](const Sample& sample) { return !sample.plainCentre || !plainTop[sample.strip]; };
    firstPaint = firstScreen;
    for (auto& sample : samples) {
      if (sample.at >= *firstScreen) break;
      if (painted(sample)) {
        firstPaint = sample.at;
        break;
      }
    }
    double total = 0;
    for (size_t s = 0; s + 1 < samples.size() && samples[s].at < *firstScreen; ++s) {
      if (samples[s].at >= *firstPaint && !painted(samples[s])) {
        total += std::min(samples[s + 1].at, *firstScreen) - samples[s].at;
      }
    }
    bare = total;
    if (const char* dump = std::getenv("BENCH_WATCH_DUMP")) {
      // Every distinct strip as a PPM file and the samples as text, to see what the figures were taken from.
      for (size_t k = 0; k < strips.size(); ++k) {
        std::string name = std::string(dump) + "/strip-" + std::to_string(k) + ".ppm";
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) break;
        int width = static_cast<int>(strips[k].size() / kStripRows);
        std::fprintf(f, "P6 %d %d 255\n", width, kStripRows);
        for (uint32_t p : strips[k]) {
          unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
          std::fwrite(rgb, 1, 3, f);
        }
        std::fclose(f);
      }
      if (FILE* f = std::fopen((std::string(dump) + "/samples.txt").c_str(), "w")) {
        for (auto& sample : samples) {
          std::fprintf(f, "%.1f %d %d %zu\n", sample.at, sample.strip, sample.plainCentre ? 1 : 0,
                       differing(strips[sample.strip], final));
        }
        std::fclose(f);
      }
    }
  }

  std::optional<double> pss, idleCpu, idleWakeups, idleRequests, exitAt, boardExitAt;
  auto boardLog = [&] {
    for (const auto& path : logPaths) {
      if (auto text = readFile(path); !text.empty()) return text;
    }
    return std::string();
  };
  std::vector<std::string> outlived;
  if (!exitedEarly) {
    auto members = tree(pid);
    pss = pssMiB(members);
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    long switchesBefore = contextSwitches(pid);
    size_t logBefore = boardLog().size();
    auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    // Per process: what it used since the first look, or all of it when it started since. A process that
    // ended meanwhile takes its time with it (not counted).
    double ticksUsed = 0;
    for (auto& [p, stat] : tree(pid)) {
      auto before = members.find(p);
      bool same = before != members.end() && before->second.start == stat.start;
      ticksUsed += static_cast<double>(stat.ticks) - (same ? static_cast<double>(before->second.ticks) : 0.0);
    }
    idleCpu = 100.0 * ticksUsed / ticksPerSecond / idleSeconds;
    idleWakeups = (contextSwitches(pid) - switchesBefore) / idleSeconds;
    std::string logAfter = boardLog();
    if (logAfter.size() >= logBefore) {
      // The lines that began within the window: one that was being written as it opened is not counted.
      size_t from = logBefore;
      if (from > 0 && logAfter[from - 1] != '\n') {
        from = logAfter.find('\n', from);
        from = from == std::string::npos ? logAfter.size() : from + 1;
      }
      int requests = 0;
      for (size_t at = from; at < logAfter.size();) {
        if (logAfter.compare(at, 8, "request ") == 0) ++requests;
        size_t nl = logAfter.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      idleRequests = requests * 60.0 / idleSeconds;
    }

    members = tree(pid);
    int board = 0;
    std::map<int, std::string> programs;
    for (auto& [p, stat] : members) {
      programs[p] = programName(p, stat);
      if (programs[p] == "node") board = p;
    }
    double termAt = msSince0();
    kill(pid, SIGTERM);
    if (!stopChild.empty()) {
      for (auto& [p, stat] : members) {
        if (programs[p] == stopChild) kill(p, SIGTERM);
      }
    }
    for (;;) {
      double now = msSince0();
      if (board && !boardExitAt) {
        auto stat = readStat(board);
        if (!stat || stat.value().start != members[board].start || stat->state == 'Z')
          boardExitAt = now - termAt;
      }
      int status;
      if (!exitAt && waitpid(pid, &status, WNOHANG) == pid) exitAt = now - termAt;
      if (exitAt && (boardExitAt || !board)) break;
      if (now - termAt > 10000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& [p, stat] : members) {
      if (p == pid) continue;
      auto now = readStat(p);
      if (now && now->start == stat.start && now->state != 'Z') {
        outlived.push_back(programs[p]);
        kill(p, SIGKILL);  // one of this run's own processes: nothing may be left for the next run
      }
    }
  }

  std::printf(
      "{\"listening\": %s, \"work\": %s, \"freeze\": %s, \"mapped\": %s, \"firstPaint\": %s, "
      "\"firstScreen\": %s, \"bare\": %s, \"pss\": %s, \"idleCpu\": %s, \"idleWakeups\": %s, "
      "\"idleRequests\": %s, \"exit\": %s, \"boardExit\": %s, \"exitedEarly\": %s, \"outlived\": [",
      json(listening).c_str(), json(work).c_str(), json(work ? std::optional(freeze) : std::nullopt).c_str(),
      json(mapped).c_str(), json(firstPaint).c_str(), json(firstScreen).c_str(), json(bare).c_str(),
      json(pss).c_str(), json(idleCpu).c_str(), json(idleWakeups).c_str(), json(idleRequests).c_str(),
      json(exitAt).c_str(), json(boardExitAt).c_str(),
      exitedEarly ? std::to_string(*exitedEarly).c_str() : "null");
  for (size_t k = 0; k < outlived.size(); ++k) std::printf("%s\"%s\"", k ? ", " : "", outlived[k].c_str());
  std::printf("]}\n");
  XCloseDisplay(window.display);
  return 0;
}
