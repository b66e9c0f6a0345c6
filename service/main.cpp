#include <getopt.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/standard_streams.h"
#include "service/line_service.h"
#include "settings/product.h"
#ifdef VELMORA_PUBLISHING
#include "publishing/publisher.h"
#endif

namespace {

const char* const kHelp = R"(Usage: velmorad [--dir DIR]
The Modbus RTU master of the temperature-measuring line, without a window: starts acquiring at
once from the stored port of ./config.ini (written with its first-run values when missing), keeps
History.csv and Alarms.csv as the window does, and logs its messages to standard error, one
timestamped line each.

Options:
  -d, --dir DIR   working directory: config.ini, ports/, History.csv, Alarms.csv (default: .)
  -h, --help      show this help
  -v, --version   show the version

SIGTERM or SIGINT stops it after the row being written. Exit status: 0 when stopped, 1 when the
stored port does not open (in use by another program, missing, not permitted), 2 for a bad
command line or directory.
)";

constexpr int kUsageError = 2;

int usageError(const std::string& problem) {
  std::fprintf(stderr, "velmorad: %s\nTry 'velmorad --help'.\n", problem.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::keepStandardStreamsOpen();
  const option longOptions[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  ::opterr = 0;  // our own messages, in one style
  const char* directory = nullptr;
  for (int c; (c = getopt_long(argc, argv, ":d:hv", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        directory = optarg;
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        return 0;
      case 'v':
        std::printf("velmorad %s\n", velmora::product::kVersion);
        return 0;
      case ':':
        return usageError("--dir needs a directory");
      default:
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
  std::error_code entered;
  if (directory) std::filesystem::current_path(directory, entered);
  if (entered) {
    std::fprintf(stderr, "velmorad: cannot enter %s: %s\n", directory, entered.message().c_str());
    return kUsageError;
  }
  try {
    velmora::LineService service(std::cerr);
    // Publishing, when config.ini names a broker, follows the line from its first scan; only once
    // the port is ours, so that a second copy on a held port never takes the first one's session.
#ifdef VELMORA_PUBLISHING
    std::unique_ptr<velmora::Publisher> publisher;
    return service.run([&] {
      velmora::AcquisitionControl& control = service.control();
      publisher = velmora::publisherFor(control.settingsFile().LoadPublishing(), service, countersOf(control.state()));
      control.setObserver(publisher.get());
    });
#else
    return service.run([&] {
      if (!service.control().settingsFile().LoadPublishing().host.empty())
        service.showMessage("数据发布", "此版本不支持数据发布，数据只写入 History.csv。");
    });
#endif
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmorad: %s\n", error.what());
    return 1;
  }
}
