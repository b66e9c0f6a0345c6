/*
 * Answers Modbus read requests as a line of simulated slaves and can then damage the answers on
 * purpose. Concentrators::reply refreshes the addressed slave's registers, passes the request
 * through libmodbus over a socket pair and collects the answer, which onTheWire turns into the
 * pieces to send. Register values come from points pinned by fixPoint, which loadValues calls for
 * each value in a file, and otherwise from defaultValue. All slaves share one libmodbus context
 * and one socket pair, so requests must be handled one at a time.
 */
#include "sim_line.h"

#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "line/modbus_frame.h"

namespace velmora::sim {
namespace {

// Read in both directions, by faultNamed and faultName. A fault without a row here cannot be
// selected by name and prints as "?".
constexpr struct {
  Fault fault;
  const char* name;
} kFaultNames[] = {
    {Fault::Silent, "silent"},          {Fault::BadCrc, "bad-crc"},      {Fault::Split, "split"},
    {Fault::Garbage, "garbage"},        {Fault::Exception, "exception"}, {Fault::WrongAddress, "wrong-address"},
    {Fault::WrongCount, "wrong-count"}, {Fault::Flood, "flood"},
};

constexpr struct {
  Pace pace;
  const char* name;
} kPaceNames[] = {{Pace::Instant, "instant"}, {Pace::Frame, "frame"}, {Pace::Byte, "byte"}};

constexpr int kRegisters = 256;
// Each point takes two registers from here on: point 1 is in words 4 and 5, and point 126, the
// last that fits in 256, is in words 254 and 255.
constexpr int kFirstRegister = 4;
constexpr std::size_t kReadRequestBytes = 8;
constexpr std::uint8_t kReadHoldingRegisters = 0x03;

// A frame we damage on purpose still needs a CRC that matches what we did to it.
void resealCrc(std::vector<std::uint8_t>& frame) {
  // The frame must hold at least two bytes, or the subtraction wraps; onTheWire turns away
  // anything under five before calling this.
  frame.resize(frame.size() - 2);
  appendCrc(frame);
}

}  // namespace

std::optional<Fault> faultNamed(const std::string& name) {
  for (const auto& entry : kFaultNames)
    if (name == entry.name) return entry.fault;
  return std::nullopt;
}

const char* faultName(Fault fault) {
  for (const auto& entry : kFaultNames)
    if (fault == entry.fault) return entry.name;
  return "?";
}

std::optional<Pace> paceNamed(const std::string& name) {
  for (const auto& entry : kPaceNames)
    if (name == entry.name) return entry.pace;
  return std::nullopt;
}

// libmodbus serves one slave per context and talks to a descriptor; the line hands each request to
// it over a socket pair, switching the context to the request's address first.
struct Concentrators::Modbus {
  modbus_t* context = nullptr;
  modbus_mapping_t* registers[kMaxSlaves] = {};
  int ours = -1;    // libmodbus's end
  int theirs = -1;  // ours to feed requests in and take replies out
};

Concentrators::Concentrators(int count) : count_(count), modbus_(new Modbus) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  modbus_->ours = pair[0];
  modbus_->theirs = pair[1];
  // The device is never opened, because modbus_set_socket supplies the descriptor; the RTU context
  // is wanted for its framing and CRC.
  modbus_->context = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_socket(modbus_->context, modbus_->ours);
  modbus_set_indication_timeout(modbus_->context, 0, 200000);
  for (auto& registers : modbus_->registers) registers = modbus_mapping_new(0, 0, kRegisters, 0);
}

Concentrators::~Concentrators() {
  for (auto* registers : modbus_->registers) modbus_mapping_free(registers);
  modbus_free(modbus_->context);
  ::close(modbus_->ours);
  ::close(modbus_->theirs);
  delete modbus_;
}

// A stored nullopt pins the point as having no value, which differs from having no entry, where
// defaultValue decides.
void Concentrators::fixPoint(int slave, int point, std::optional<float> value) { fixed_[{slave, point}] = value; }

std::optional<float> defaultValue(int slave, int point, double seconds) {
  // Tested before the sevens, so point 77 has no value. Point 7 is a steady 13.5 on odd slaves and
  // -3.5 on even ones; the remaining points swing between 2 and 8.
  if (point % 11 == 0) return std::nullopt;
  if (point % 7 == 0) return slave % 2 ? 12.5f + static_cast<float>(point % 3) : -3.5f;
  const double phase = seconds / 120.0 + slave + 0.7 * point;
  return static_cast<float>(5.0 + 3.0 * std::sin(phase));
}

void Concentrators::fillRegisters(int slave, double seconds) {
  std::uint16_t* words = modbus_->registers[slave - 1]->tab_registers;
  for (int point = 1; kFirstRegister + 2 * point <= kRegisters; ++point) {
    const auto fixed = fixed_.find({slave, point});
    std::optional<float> value = fixed != fixed_.end() ? fixed->second : defaultValue(slave, point, seconds);
    // Replaces fixed and missing values too, so every point in a reply carries the same tag: with
    // a count of 3, slave 2 gives 200003.
    if (tagged_) value = static_cast<float>(slave * 100000 + asked_[slave - 1] % 100000);
    // Most significant byte first on the wire, built from the float's bits rather than with
    // libmodbus's float setters, whose byte order differs between versions.
    const std::uint32_t bits = value ? std::bit_cast<std::uint32_t>(*value) : 0xFFFFFFFFu;
    // 12.5 has the bits 0x41480000, so 0x4148 goes first and 0x0000 second. A missing value is all
    // ones, which reads as a NaN.
    words[kFirstRegister + 2 * (point - 1)] = static_cast<std::uint16_t>(bits >> 16);
    words[kFirstRegister + 2 * (point - 1) + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
  }
}

// Steps through whole 8-byte requests and stops at the first partial or different one. Of 20 bytes
// holding two requests and a fragment, it returns bytes 8 to 15. The result views the burst's
// storage and is empty if no request leads it.
std::span<const std::uint8_t> newestReadRequest(std::span<const std::uint8_t> burst) {
  std::span<const std::uint8_t> newest;
  for (std::size_t at = 0; at + kReadRequestBytes <= burst.size() && burst[at + 1] == kReadHoldingRegisters;
       at += kReadRequestBytes)
    newest = burst.subspan(at, kReadRequestBytes);
  return newest;
}

std::vector<std::uint8_t> Concentrators::reply(std::span<const std::uint8_t> request, bool busy, double seconds) {
  // libmodbus waits for the rest of a short request for ever, and keeps what lies beyond one for the next.
  if (request.size() != kReadRequestBytes || request[1] != kReadHoldingRegisters) return {};
  const int slave = request[0];
  if (slave < 1 || slave > count_) return {};
  // Counted before the registers are filled, so that the tag includes this request.
  ++asked_[slave - 1];
  fillRegisters(slave, seconds);

  // Must come before modbus_receive, which ignores a request addressed to another slave.
  modbus_set_slave(modbus_->context, slave);
  if (::write(modbus_->theirs, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::uint8_t indication[MODBUS_RTU_MAX_ADU_LENGTH];
  const int length = modbus_receive(modbus_->context, indication);
  if (length <= 0) return {};
  if (busy) {
    modbus_reply_exception(modbus_->context, indication, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
  } else {
    modbus_reply(modbus_->context, indication, length, modbus_->registers[slave - 1]);
  }

  std::vector<std::uint8_t> answer;
  std::uint8_t buffer[512];
  // The answer is already in the socket when the reply call returns, so this reads until nothing
  // is left without blocking. Bytes left behind would be taken as the start of the next answer.
  for (ssize_t n; (n = ::recv(modbus_->theirs, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    answer.insert(answer.end(), buffer, buffer + n);
  return answer;
}

// Silent and Flood override the other faults, which can be combined. Exception changes nothing
// here; that frame comes from reply with busy set.
std::vector<std::vector<std::uint8_t>> onTheWire(std::vector<std::uint8_t> reply, const std::set<Fault>& faults) {
  if (reply.size() < 5 || faults.contains(Fault::Silent)) return {};
  if (faults.contains(Fault::Flood)) return {std::vector<std::uint8_t>(300, 0x5A)};
  if (faults.contains(Fault::WrongAddress)) {
    reply[0] = 0;  // no concentrator has it; the master must not credit it to any
    resealCrc(reply);
  }
  if (faults.contains(Fault::WrongCount)) {
    // Resealing keeps the CRC valid, so only the count is wrong: a reply with 4 data bytes claims
    // 8.
    reply[2] = static_cast<std::uint8_t>(reply[2] + 4);
    resealCrc(reply);
  }
  // Has to follow the reseals, which would repair it. Garbage comes later still, since it shifts
  // the positions edited above.
  if (faults.contains(Fault::BadCrc)) reply.back() ^= 0xFF;
  if (faults.contains(Fault::Garbage)) reply.insert(reply.begin(), {0xFF, 0x00, 0x37});
  if (!faults.contains(Fault::Split)) return {reply};
  std::vector<std::vector<std::uint8_t>> pieces;
  // An 8-byte reply leaves as pieces of 3, 3 and 2 bytes.
  for (std::size_t at = 0; at < reply.size(); at += 3)
    pieces.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(at),
                        reply.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, reply.size())));
  return pieces;
}

// Each line takes effect as it is read: a later line for the same point wins, and after a failure
// the earlier lines stay applied.
bool loadValues(const std::string& path, Concentrators& line, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    // Without a '#', find gives npos and the whole line is kept.
    text = text.substr(0, text.find('#'));
    std::istringstream fields(text);
    int slave = 0, point = 0;
    std::string value;
    if (!(fields >> slave)) continue;  // blank or comment
    if (!(fields >> point >> value) || slave < 1 || slave > kMaxSlaves || point < 1 || point > kMaxPointCount) {
      error = path + ":" + std::to_string(number) + ": expected SLAVE (1-" + std::to_string(kMaxSlaves) +
              ") POINT (1-" + std::to_string(kMaxPointCount) + ") VALUE";
      return false;
    }
    if (value == "silent") {
      line.fixPoint(slave, point, std::nullopt);
      continue;
    }
    try {
      line.fixPoint(slave, point, std::stof(value));
    } catch (const std::exception&) {
      error = path + ":" + std::to_string(number) + ": " + value + " is neither a number nor \"silent\"";
      return false;
    }
  }
  return true;
}

}  // namespace velmora::sim
