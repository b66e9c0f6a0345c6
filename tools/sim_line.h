#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "settings/line_layout.h"

namespace velmora::sim {

enum class Fault { Silent, BadCrc, Split, Garbage, Exception, WrongAddress, WrongCount, Flood };

std::optional<Fault> faultNamed(const std::string& name);
const char* faultName(Fault fault);

inline constexpr int kMaxSlaves = kMaxConcentrators;

// How a reply takes the line's time: at once (a pseudo-terminal's own way), held whole for its wire
// time, or each byte when its last bit would have arrived, as a master reading a real line sees it.
enum class Pace { Instant, Frame, Byte };

std::optional<Pace> paceNamed(const std::string& name);

// The concentrators 1 to N on one line, answered by libmodbus's own server code so that the master
// is always tested against an independent Modbus implementation.
class Concentrators {
 public:
  explicit Concentrators(int count);
  ~Concentrators();
  Concentrators(const Concentrators&) = delete;
  Concentrators& operator=(const Concentrators&) = delete;

  int count() const { return count_; }

  // A point (from 1) that always reads this value, or the silent pattern for nothing.
  void fixPoint(int slave, int point, std::optional<float> value);

  // Every point of a reply reads slave x 100000 + the slave's reply count (mod 100000), so that a
  // master's record shows which reply each value came from.
  void tagValues() { tagged_ = true; }
  // How many requests the concentrator has been asked so far.
  int asked(int slave) const { return asked_[slave - 1]; }

  // The reply of the addressed concentrator to one request frame, or nothing when none of them
  // answers it (another address, a damaged request). `busy` answers with an exception instead.
  std::vector<std::uint8_t> reply(std::span<const std::uint8_t> request, bool busy, double seconds);

 private:
  void fillRegisters(int slave, double seconds);

  int count_;
  struct Modbus;
  Modbus* modbus_;
  std::map<std::pair<int, int>, std::optional<float>> fixed_;
  bool tagged_ = false;
  int asked_[kMaxSlaves] = {};
};

// The request in a burst of bytes that a concentrator answers: the newest whole read request, as when
// a master that stopped waiting asked again before the line was read. Empty when there is none.
std::span<const std::uint8_t> newestReadRequest(std::span<const std::uint8_t> burst);

// The value of a point that nothing fixes: most drift slowly within 2 to 8 degrees, every seventh
// point of a concentrator lies outside 0 to 10, every eleventh is silent.
std::optional<float> defaultValue(int slave, int point, double seconds);

// What goes on the wire for `reply` under the given faults: the pieces, to be sent with a short gap
// between them. Empty when the reply is not sent at all.
std::vector<std::vector<std::uint8_t>> onTheWire(std::vector<std::uint8_t> reply, const std::set<Fault>& faults);

// "SLAVE POINT VALUE" lines, VALUE a number or "silent"; # starts a comment.
bool loadValues(const std::string& path, Concentrators& line, std::string& error);

}  // namespace velmora::sim
