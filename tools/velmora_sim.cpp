// velmora-sim: a line of concentrators on a pseudo-terminal (or a real serial device), for testing
// and demonstrating the program without hardware.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "line/modbus_frame.h"
#include "sim_line.h"

namespace {

namespace fs = std::filesystem;
using velmora::sim::Fault;
using velmora::sim::Pace;
using Pieces = std::vector<std::vector<std::uint8_t>>;

// The defaults named in this text repeat the initial values in Options, and the slave range
// repeats the limits parse gives to number(), so a change in one place needs the same change here.
const char* const kHelp = R"(Usage: velmora-sim [OPTION]...
A line of Modbus RTU concentrators (slaves 1 to N) answering function 0x03 from register 4, two
registers per point, one IEEE-754 float per point, most significant byte first, for whatever
register count is asked.

It creates a pseudo-terminal and links DIR/ports/COM<n> to it, where the program finds it as COM<n>.

Options:
  -d, --dir DIR          working directory of the program (default: .)
  -c, --com N            link the line as ports/COM<N> (default: 1)
      --device PATH      serve this serial device instead of a pseudo-terminal (no link is made)
      --baud RATE        the line's rate (default: 9600): a --device is set to it, and --pace
                         times the replies by it, on a pseudo-terminal too
      --parity none|odd|even   the line's parity (default: even), as --baud
      --pace instant|frame|byte
                         how a reply takes the line's time: instant writes it at once (default);
                         frame holds it for its wire time at --baud and --parity (11 bits a byte
                         with parity, 10 without), then writes it whole; byte writes each byte
                         when its last bit would have arrived
  -n, --slaves N         concentrators 1 to N answer (1 to 4; default: 4)
      --values FILE      fixed values, one "SLAVE POINT VALUE" per line, POINT from 1,
                         VALUE a number or "silent"; other points drift within 2 to 8 degrees,
                         every 7th point lies outside 0 to 10, every 11th is silent
  -f, --fault KIND[=SLAVES]
                         switch a fault on, for all concentrators or for a comma-separated list;
                         repeatable. KIND is one of:
                           silent         no reply at all
                           bad-crc        the reply's CRC is wrong
                           split          the reply arrives in 3-byte pieces, 3 ms apart
                                          (besides the wire time of a paced line)
                           garbage        three stray bytes come before the reply
                           exception      an exception reply (0x83, server busy)
                           wrong-address  the reply carries address 0
                           wrong-count    the reply's byte count is off by 4
                           flood          300 stray bytes instead of the reply
      --fault-rate PCT   besides the switched faults, give each reply one fault at random
                         (all but split) with this chance in percent, from --seed
      --seed N           seed of the random faults (default: 1)
      --tagged           every point of a reply reads SLAVE x 100000 + how often that slave
                         has been asked (mod 100000): a master's record shows each value's reply
      --log FILE         one line per request answered or not: SLAVE COUNT FAULT (- for none)
      --vanish-after N   after N requests, vanish as a pulled adapter does: the device and its
                         link go away, and return after --vanish-for
      --vanish-for MS    how long the line stays away (default: 3000)
  -q, --quiet            print nothing but errors
  -h, --help             show this help

Signals: SIGUSR1 makes the line vanish now (for --vanish-for); SIGUSR2 switches the --fault
switches off, and on again with the next; SIGINT and SIGTERM end it and remove its link.

Example: velmora-sim --dir . --com 3 --slaves 2 --fault silent=2 --fault split
)";

// Written by the signal handler and polled by the main loop, sleepUntil and faultsFor. volatile
// sig_atomic_t is the kind of object a handler may write while the interrupted code reads it.
volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gVanish = 0;
volatile std::sig_atomic_t gFaultsOff = 0;

// Sets flags and does nothing else, because closing devices, removing links or printing is not
// allowed from inside a handler. The main loop acts on the flags on its next turn.
void onSignal(int signal) {
  if (signal == SIGUSR1) {
    gVanish = 1;
  } else if (signal == SIGUSR2) {
    // A toggle, so the first SIGUSR2 makes faultsFor return an empty set and the second brings the
    // switched faults back. Random faults from --fault-rate do not pass through this flag.
    gFaultsOff = !gFaultsOff;
  } else {
    gStop = 1;
  }
}

struct Options {
  fs::path dir = ".";
  int com = 1;
  std::string device;
  int baud = 9600;
  char parity = 'E';
  Pace pace = Pace::Instant;
  int slaves = 4;
  std::string values;
  // "silent=2" is stored as Silent -> 1 << 2 = 4; bit 0 stays unused so that a slave's number is
  // its bit number.
  std::map<Fault, unsigned> faults;  // fault -> bit mask of slaves (bit 1 for slave 1, ...)
  // The request count starts at 0 and grows, so -1 never equals it and the line does not vanish by
  // count.
  long vanishAfter = -1;
  int vanishForMs = 3000;
  bool tagged = false;
  double faultRate = 0;
  unsigned seed = 1;
  std::string log;
  bool quiet = false;
};

// Ends with status 2, as an unknown option does. Callers rely on it not returning: they use the
// checked value right after the call.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "velmora-sim: %s\n", message.c_str());
  std::exit(2);
}

// The whole text must be a decimal number: "12x" stops strtol at the x and is refused, as is an
// empty text. An overflowing number comes back from strtol as the largest or smallest long, which
// lies outside the ranges used here and is refused too.
int number(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low || value > high)
    fail(std::string(what) + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
  return static_cast<int>(value);
}

// Turns KIND or KIND=1,3 into a slave mask. Without an equals sign find gives npos, and substr(0,
// npos) is then the whole text.
void addFault(Options& options, const std::string& switchText) {
  const auto equals = switchText.find('=');
  const auto fault = velmora::sim::faultNamed(switchText.substr(0, equals));
  if (!fault) fail("unknown fault '" + switchText.substr(0, equals) + "' (see --help)");
  unsigned mask = 0;
  if (equals == std::string::npos) {
    // Bits 1 to 4, one for each slave the simulator can have.
    mask = 0x1E;
  } else {
    std::string list = switchText.substr(equals + 1);
    // For "1,3" the first turn takes "1" (mask 0x02) and moves to 2, the second takes "3" (mask
    // 0x0A) and moves to 4, past the size of 3. The <= gives an empty list or a trailing comma one
    // more turn with an empty item, which number() refuses instead of letting it pass unnoticed.
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      mask |= 1u << number(list.substr(at, comma - at).c_str(), 1, 4, "a fault's slave");
      at = comma + 1;
    }
  }
  // A new entry starts at 0, and repeated switches add up: silent=1 and silent=3 together silence
  // both slaves.
  options.faults[*fault] |= mask;
}

// The rates a termios line is set to by name; any other would silently become another rate.
constexpr std::pair<int, speed_t> kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},    {9600, B9600},
                                               {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

std::optional<speed_t> speedOf(int baud) {
  for (const auto& [rate, speed] : kSpeeds)
    if (rate == baud) return speed;
  return std::nullopt;
}

Options parse(int argc, char** argv) {
  // Codes for the options without a short letter. They start above any character value so that
  // they cannot collide with the letters getopt_long returns.
  enum { kDevice = 1000, kBaud, kParity, kPace, kValues, kVanishAfter, kVanishFor, kTagged, kFaultRate, kSeed, kLog };
  const option longOptions[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"com", required_argument, nullptr, 'c'},
      {"device", required_argument, nullptr, kDevice},
      {"baud", required_argument, nullptr, kBaud},
      {"parity", required_argument, nullptr, kParity},
      {"pace", required_argument, nullptr, kPace},
      {"slaves", required_argument, nullptr, 'n'},
      {"values", required_argument, nullptr, kValues},
      {"fault", required_argument, nullptr, 'f'},
      {"vanish-after", required_argument, nullptr, kVanishAfter},
      {"vanish-for", required_argument, nullptr, kVanishFor},
      {"tagged", no_argument, nullptr, kTagged},
      {"fault-rate", required_argument, nullptr, kFaultRate},
      {"seed", required_argument, nullptr, kSeed},
      {"log", required_argument, nullptr, kLog},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  for (int c; (c = getopt_long(argc, argv, "d:c:n:f:qh", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        options.dir = optarg;
        break;
      case 'c':
        options.com = number(optarg, 1, 1024, "--com");
        break;
      case kDevice:
        options.device = optarg;
        break;
      case kBaud:
        options.baud = number(optarg, 50, 4000000, "--baud");
        // number() only bounds the value; this check narrows it to the table. LineEnd::plugIn
        // dereferences speedOf(baud) without testing it and depends on this, and on the default of
        // 9600 being in the table.
        if (!speedOf(options.baud)) fail("--baud is one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200");
        break;
      case kParity: {
        const std::string p = optarg;
        if (p != "none" && p != "odd" && p != "even") fail("--parity is none, odd or even");
        options.parity = p == "none" ? 'N' : p == "odd" ? 'O' : 'E';
        break;
      }
      case kPace: {
        const auto pace = velmora::sim::paceNamed(optarg);
        if (!pace) fail("--pace is instant, frame or byte");
        options.pace = *pace;
        break;
      }
      case 'n':
        options.slaves = number(optarg, 1, 4, "--slaves");
        break;
      case kValues:
        options.values = optarg;
        break;
      case 'f':
        addFault(options, optarg);
        break;
      case kVanishAfter:
        options.vanishAfter = number(optarg, 0, 1 << 30, "--vanish-after");
        break;
      case kVanishFor:
        options.vanishForMs = number(optarg, 0, 3600000, "--vanish-for");
        break;
      case kTagged:
        options.tagged = true;
        break;
      case kFaultRate:
        // A whole percentage becomes a fraction, 5 giving 0.05, to be compared with a random
        // number from 0 up to 1.
        options.faultRate = number(optarg, 0, 100, "--fault-rate") / 100.0;
        break;
      case kSeed:
        options.seed = static_cast<unsigned>(number(optarg, 0, 1 << 30, "--seed"));
        break;
      case kLog:
        options.log = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        std::exit(0);
      // getopt_long has already printed what was wrong with the option, so only the hint follows.
      default:
        std::fputs("Try 'velmora-sim --help'.\n", stderr);
        std::exit(2);
    }
  }
  if (optind < argc) fail(std::string("unexpected argument '") + argv[optind] + "'");
  return options;
}

void makeRaw(int fd, speed_t speed, char parity) {
  termios t{};
  // A descriptor that is not a terminal has no such settings and is used as it is.
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, speed);
  // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
  // switches the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // Clears parity and the second stop bit first, whatever the device was left with, so that the
  // next lines only have to add. cfmakeraw has set 8 data bits: a byte takes 11 bits on the wire
  // with parity and 10 without.
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
  if (parity != 'N') t.c_cflag |= PARENB;
  if (parity == 'O') t.c_cflag |= PARODD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
}


// The simulator's end of the line: the master side of a pseudo-terminal, whose other side is
// linked as ports/COM<n>, or a real serial device.
class LineEnd {
 public:
  // The options are kept by reference and read again at each plugIn, so they must outlive this
  // object.
  explicit LineEnd(const Options& options) : options_(options) { plugIn(); }
  ~LineEnd() { pull(); }

  int fd() const { return fd_; }

  // Overwrites both descriptors without closing them, so after the constructor's call it may
  // follow only a pull(). A failure here ends the program through fail().
  void plugIn() {
    if (!options_.device.empty()) {
      // O_NOCTTY keeps the device from becoming the controlling terminal, whose hangup or control
      // characters could signal the simulator. With O_NONBLOCK a full output buffer shows up as
      // EAGAIN, which writeAll waits out.
      fd_ = ::open(options_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) fail(options_.device + ": " + std::strerror(errno));
      makeRaw(fd_, *speedOf(options_.baud), options_.parity);
      return;
    }
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
      fail(std::string("no pseudo-terminal: ") + std::strerror(errno));
    // ptsname returns a buffer that later calls may overwrite, so the name is copied; pull()
    // compares the link with it.
    device_ = ::ptsname(fd_);
    // Holding the far side open keeps the line up while the master program closes and reopens it.
    keeper_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A new pseudo-terminal starts in line mode with echo, which would send replies back as if
    // they were requests and alter some byte values. The rate has no effect on its timing; send()
    // makes the pace.
    makeRaw(keeper_, B9600, 'N');
    const fs::path link = options_.dir / "ports" / ("COM" + std::to_string(options_.com));
    std::error_code error;
    fs::create_directories(link.parent_path(), error);
    // create_symlink fails on an existing name, so a link from an earlier run goes first. Each
    // call overwrites error, and the last one decides: without the directory or with the old link
    // still there, the new link cannot be made.
    fs::remove(link, error);
    fs::create_symlink(device_, link, error);
    if (error) fail(link.string() + ": " + error.message());
    // Set only once the link exists, so that pull() does not touch a name this object did not
    // create. It stays empty for a real device.
    link_ = link;
    if (!options_.quiet) std::printf("velmora-sim: %s -> %s\n", link_.c_str(), device_.c_str());
    std::fflush(stdout);
  }

  // The device goes away, and its link with it if the link is still ours, as the system removes a
  // pulled adapter's link: a link left behind would lead the master to whichever pseudo-terminal
  // takes the freed number next, another program's line on a shared machine.
  void pull() {
    if (!link_.empty()) {
      std::error_code error;
      // If the link is gone, read_symlink gives an empty path, which differs from device_, and
      // nothing is removed.
      if (fs::read_symlink(link_, error) == device_) fs::remove(link_, error);
    }
    if (keeper_ >= 0) ::close(keeper_);
    if (fd_ >= 0) ::close(fd_);
    // Makes a second pull() harmless. This happens when the program is stopped while the line is
    // away: main has pulled it already and the destructor pulls again.
    keeper_ = fd_ = -1;
  }

 private:
  const Options& options_;
  int fd_ = -1;
  int keeper_ = -1;
  std::string device_;
  fs::path link_;
};

std::set<Fault> faultsFor(const Options& options, int slave) {
  std::set<Fault> faults;
  if (gFaultsOff) return faults;
  // The slave may be any byte taken from a damaged frame. The range test comes before the shift,
  // since shifting by 32 or more is undefined.
  for (const auto& [fault, mask] : options.faults)
    if (slave >= 1 && slave <= 4 && (mask & (1u << slave))) faults.insert(fault);
  return faults;
}

// Loops because a write may take only part of the bytes. A full buffer is waited for in steps of
// 100 ms, an interrupted write is tried again, and any other error gives false.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::write(fd, bytes + sent, size - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads the same clock that sleepUntil sleeps on; deadlines built from another clock would be
// meaningless there.
std::chrono::nanoseconds monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Sleeps until `deadline` on the monotonic clock; false when told to stop meanwhile.
bool sleepUntil(std::chrono::nanoseconds deadline) {
  // The nanoseconds field must stay below one second, so 2.5 s becomes 2 s and 500000000 ns.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  const timespec until{static_cast<time_t>(whole.count()), static_cast<long>((deadline - whole).count())};
  while (!gStop) {
    // The error is the return value, not errno. After a signal that does not stop the program the
    // same absolute deadline is used again, so the interruption does not lengthen the wait.
    const int error = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (error != EINTR) return error == 0;
  }
  return false;
}

// Writes the pieces of a reply, the split fault's gap between them, each piece (or under byte pace
// each byte) once its last bit would have arrived. Every deadline counts from the reply's start, so
// that the time the writes take themselves does not add up into a slower line.
void send(int fd, const Pieces& pieces, const Options& options) {
  constexpr std::chrono::milliseconds kSplitGap{3};
  // The wire time of all bytes up to a point in the reply, not of one piece. At instant pace it is
  // zero, and only the split gaps remain to be waited for.
  const auto onTheLine = [&](std::size_t bytes) {
    return options.pace == Pace::Instant ? std::chrono::nanoseconds{0}
                                         : velmora::wireTime(bytes, options.baud, options.parity != 'N');
  };
  const auto start = monotonicNow();
  std::chrono::nanoseconds gaps{0};
  std::size_t bytesBefore = 0;
  for (const auto& piece : pieces) {
    if (bytesBefore > 0) gaps += kSplitGap;
    const std::size_t step = options.pace == Pace::Byte ? 1 : piece.size();
    for (std::size_t at = 0; at < piece.size(); at += step) {
      // For the second 3-byte piece under frame pace at 9600 with parity, 6 bytes of 11 bits take
      // 6.875 ms, and one gap adds 3 ms: it is due 9.875 ms after the start. A stop or a failed
      // write drops the rest of the reply.
      if (!sleepUntil(start + gaps + onTheLine(bytesBefore + at + step))) return;
      if (!writeAll(fd, piece.data() + at, step)) return;
    }
    bytesBefore += piece.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // A pointer, so that the object can be built inside the try block and still live until main
  // ends.
  std::unique_ptr<velmora::sim::Concentrators> made;
  try {
    made = std::make_unique<velmora::sim::Concentrators>(options.slaves);
  } catch (const std::system_error& error) {
    fail(error.what());
  }
  velmora::sim::Concentrators& concentrators = *made;
  std::string error;
  if (!options.values.empty() && !velmora::sim::loadValues(options.values, concentrators, error)) fail(error);

  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: poll must return to look at the flags
  // Installed before the line is opened, so a stop signal during the opening only sets a flag; the
  // loop then ends and the destructor removes the link.
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) ::sigaction(signal, &action, nullptr);

  if (options.tagged) concentrators.tagValues();
  // One generator serves all random choices, so the same seed and the same sequence of requests
  // give the same faults.
  std::mt19937 random(options.seed);
  std::FILE* log = options.log.empty() ? nullptr : std::fopen(options.log.c_str(), "w");
  if (!options.log.empty() && !log) fail(options.log + ": " + std::strerror(errno));
  constexpr Fault kRandomFaults[] = {Fault::Silent,       Fault::BadCrc,     Fault::Garbage, Fault::Exception,
                                     Fault::WrongAddress, Fault::WrongCount, Fault::Flood};

  LineEnd line(options);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> frame;
  long requests = 0;
  while (!gStop) {
    if (gVanish || requests == options.vanishAfter) {
      gVanish = 0;
      // Without this the count would still equal vanishAfter after the return, and the line would
      // vanish again without end.
      ++requests;  // vanish once per count
      line.pull();
      if (!options.quiet) std::puts("velmora-sim: vanished");
      // Waits in 10 ms steps so that a stop signal is noticed soon, even with a long --vanish-for.
      for (int ms = 0; ms < options.vanishForMs && !gStop; ms += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (gStop) break;
      line.plugIn();
      frame.clear();
      continue;
    }
    // A request is complete once the line has been quiet for a few character times, or at once
    // when it has the 8 bytes of a read request.
    pollfd in{line.fd(), POLLIN, 0};
    // With nothing collected, it waits up to 100 ms before looking at the flags again. With part
    // of a request collected, 5 ms of quiet ends the frame.
    const int ready = ::poll(&in, 1, frame.empty() ? 100 : 5);
    if (ready > 0) {
      std::uint8_t buffer[512];
      const ssize_t n = ::read(line.fd(), buffer, sizeof buffer);
      if (n > 0) frame.insert(frame.end(), buffer, buffer + n);
      // Goes on reading until the early end applies. Requests with another function code, or short
      // ones, go on to the quiet timeout instead.
      if (n > 0 && !(frame.size() >= 8 && frame[1] == 0x03)) continue;
      // poll can report a hangup at once and again, so the pause keeps the loop from spinning. If
      // bytes were collected before, they are handled below.
      if (n <= 0 && frame.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // nobody on the other side yet
        continue;
      }
    }
    if (frame.empty()) continue;
    // The result points into frame, so frame may be cleared only after the reply has been made.
    const std::span<const std::uint8_t> request = velmora::sim::newestReadRequest(frame);
    const int slave = request.empty() ? frame[0] : request[0];
    auto faults = faultsFor(options, slave);
    // The number drawn lies from 0 up to but not including 1, so a rate of 0 never adds a fault
    // and a rate of 100 percent does each time. The fault drawn may already be switched on; the
    // set then stays as it was.
    if (std::uniform_real_distribution<double>(0, 1)(random) < options.faultRate)
      faults.insert(kRandomFaults[std::uniform_int_distribution<std::size_t>(0, std::size(kRandomFaults) - 1)(random)]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The exception fault shapes the reply itself; the faults on the wire are applied to the
    // finished reply by onTheWire.
    auto reply = concentrators.reply(request, faults.contains(Fault::Exception), seconds);
    frame.clear();
    // Taken before the reply is moved away. It tells whether a concentrator answered, so a reply
    // held back by the silent fault is still logged under its fault and not as unanswered.
    const bool answered = !reply.empty();
    if (answered) send(line.fd(), velmora::sim::onTheWire(std::move(reply), faults), options);
    // The range test also guards asked(), which indexes an array by slave - 1.
    if (log && slave >= 1 && slave <= options.slaves) {
      // Names one fault, the first in the order of the enum: with BadCrc and Split both on, BadCrc
      // is logged.
      const char* what = !answered ? "unanswered" : faults.empty() ? "-" : velmora::sim::faultName(*faults.begin());
      std::fprintf(log, "%d %d %s\n", slave, concentrators.asked(slave), what);
      std::fflush(log);
    }
    ++requests;
  }
  return 0;
}
