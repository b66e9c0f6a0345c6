// From the moment a reply's last byte is written on the line to the moment the grid holds its
// cells and the data page is told: N = 4, P = 18, a pseudo-terminal as the line, the headless core
// as the program. Prints the median, p99 and worst over the replies.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acquisition/modbus_frame.h"
#include "support/headless_acquisition.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::testing::HeadlessAcquisition;

std::vector<std::uint8_t> replyFor(const std::string& request, unsigned points) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(request[0]), 0x03, static_cast<std::uint8_t>(4 * points)};
  for (unsigned k = 0; k < points; ++k) {
    const auto word = std::bit_cast<std::uint32_t>(20.0f + static_cast<float>(k));
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  const std::uint16_t crc = velmora::modbusCrc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  std::printf("%-28s n=%zu  median %8.1f us  p99 %8.1f us  worst %8.1f us\n", what, samples.size(), at(0.5), at(0.99),
              samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int replies = argc > 1 ? std::atoi(argv[1]) : 500;
  velmora::testing::TempDir dir;
  velmora::testing::writeFile("config.ini",
                              "[串口配置]\n端口=3\n波特率=9600\n校验方式=2\n[系统配置]\n集中器配置=4\n温度下限=0\n"
                              "温度上限=30\n变量点数=18\n历史数据=1\n");
  velmora::testing::PtyPair line(3);
  HeadlessAcquisition run;
  run.startUp();
  run.startStop();

  std::vector<double> replyToCells, requestToCells;
  for (int i = 0; i < replies; ++i) {
    const int before = run.host.refreshes();
    run.tick();
    const std::string request = line.receive(8);
    const Clock::time_point requestSeen = Clock::now();
    const auto reply = replyFor(request, 18);
    if (::write(line.far(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return 1;
    const Clock::time_point lastByte = Clock::now();
    // The refresh notice is the worker's last step for a reply: every cell is written before it.
    if (!run.host.waitForRefreshes(before + 1)) return 1;
    const Clock::time_point shown = run.host.lastRefresh();
    replyToCells.push_back(micros(shown - lastByte));
    requestToCells.push_back(micros(shown - requestSeen));
  }
  report("reply last byte -> cells", replyToCells);
  report("request seen -> cells", requestToCells);
  return 0;
}
