// processReply on arbitrary frames, with an arbitrary concentrator count, point count and limits.
#include "line/poll_worker.h"
#include "support/recording_host.h"

#include <filesystem>
#include <string>

namespace {

// The worker is built from the members above it, so it must stay declared last.
struct Worker {
  velmora::testing::RecordingHost host;
  velmora::AcquisitionState state;
  velmora::SerialLink link;  // never opened: requests go nowhere
  velmora::HistoryLog history{std::filesystem::temp_directory_path() / "velmora-fuzz-history"};
  velmora::AlarmLog alarms{std::filesystem::temp_directory_path() / "velmora-fuzz-history"};
  velmora::PollWorker worker{state, link, history, alarms, host};
  Worker() {
    std::filesystem::create_directories(std::filesystem::temp_directory_path() / "velmora-fuzz-history");
    velmora::fillLabels(state.grid, 4, 18);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // One worker serves every input: its grid and statistics carry over, and only the settings and
  // the ring are set afresh.
  static Worker w;
  if (size < 4) return 0;
  static const char* const counts[] = {"1", "2", "3", "4", " 2", "0", "x", "300"};
  velmora::SettingsValues settings;
  // The low three bits pick the count and the top bit the history, so 0x85 gives "0" with history
  // on.
  settings.concentratorCountText = counts[bytes[0] % 8];
  settings.pointCountText = std::to_string(bytes[1]);
  // Read as signed, so a limit runs from -128 to 127 (0xF6 is -10) and the lower one may exceed
  // the upper.
  settings.lowerLimitText = std::to_string(static_cast<std::int8_t>(bytes[2]));
  settings.upperLimitText = std::to_string(static_cast<std::int8_t>(bytes[3]));
  settings.historyEnabled = (bytes[0] & 0x80) ? 1 : 0;
  const velmora::LineConfig config = velmora::lineConfigOf(settings);
  w.state.config.replace(config);
  // Drops what the previous input left in the ring.
  w.state.receiveRing.reset();
  w.state.receiveRing.appendReceived({bytes + 4, size - 4}, config.pointCount);
  w.worker.processReply();  // whatever the ring thought of it
  return 0;
}
