/*
 * Reads and changes a descriptor's terminal settings through the kernel's termios2. makeRaw and
 * applyLineState each fetch the current settings, edit their own bits and write the whole back, so
 * neither undoes the other. A snapshot carries the structure as plain bytes, which keeps the
 * kernel's type out of the callers' sight.
 */
#include "serial/posix/tty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/file_handle.h"

namespace velmora::tty {
namespace {

// The copies in save and restore take sizeof(termios2) bytes, which must fit the snapshot.
static_assert(sizeof(termios2) <= sizeof(Snapshot::bytes));

std::error_code get(int fd, termios2& t) { return ::ioctl(fd, TCGETS2, &t) == 0 ? std::error_code{} : lastError(); }
std::error_code set(int fd, const termios2& t) {
  return ::ioctl(fd, TCSETS2, &t) == 0 ? std::error_code{} : lastError();
}

}  // namespace

std::error_code save(int fd, Snapshot& snapshot) {
  termios2 t{};
  if (const auto error = get(fd, t)) return error;
  std::memcpy(snapshot.bytes, &t, sizeof t);
  return {};
}

std::error_code restore(int fd, const Snapshot& snapshot) {
  termios2 t{};
  std::memcpy(&t, snapshot.bytes, sizeof t);
  return set(fd, t);
}

std::error_code makeRaw(int fd) {
  termios2 t{};
  if (const auto error = get(fd, t)) return error;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CLOCAL ignores the modem control lines, so a missing carrier does not count as a hang-up;
  // CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when nothing waits, 0 only once the line has hung up
  t.c_cc[VTIME] = 0;
  return set(fd, t);
}

std::optional<LineState> readLineState(int fd) {
  termios2 t{};
  if (get(fd, t)) return std::nullopt;
  LineState state;
  state.baud = static_cast<int>(t.c_ospeed);
  // PARODD means something only beside PARENB: both give 1, PARENB alone gives 2, neither leaves
  // 0.
  if (t.c_cflag & PARENB) state.parity = (t.c_cflag & PARODD) ? 1 : 2;
  return state;
}

std::error_code applyLineState(int fd, const LineState& state) {
  if (state.baud <= 0 || state.parity < 0 || state.parity > 2) return std::make_error_code(std::errc::invalid_argument);
  termios2 t{};
  if (const auto error = get(fd, t)) return error;
  // The input speed has its own copy of the CBAUD bits, shifted by IBSHIFT. BOTHER in both places
  // makes the driver take the plain numbers in c_ispeed and c_ospeed.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | CSTOPB | PARENB | PARODD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CS8;
  if (state.parity != 0) t.c_cflag |= PARENB;
  if (state.parity == 1) t.c_cflag |= PARODD;
  // A parity error is taken as a bad CRC later; the byte must not be dropped or marked here.
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK);
  t.c_ispeed = static_cast<speed_t>(state.baud);
  t.c_ospeed = static_cast<speed_t>(state.baud);
  return set(fd, t);
}

void discard(int fd) { ::ioctl(fd, TCFLSH, TCIOFLUSH); }

std::error_code makeExclusive(int fd) { return ::ioctl(fd, TIOCEXCL) == 0 ? std::error_code{} : lastError(); }

}  // namespace velmora::tty

namespace velmora::tty {
// The mode belongs to the terminal, not to this descriptor, so it is lifted before the close.
void releaseExclusive(int fd) { ::ioctl(fd, TIOCNXCL); }
}  // namespace velmora::tty
