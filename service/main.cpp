/*
 * Turns the command line into one job: running the line here, running it as a Windows service,
 * adding or removing that service, or counting the hourly statistics again. main reads all the
 * options first, then enters the directory of --dir, and starts the job last, because the jobs
 * find their files relative to the working directory. Both ways of running the line go through
 * runLine and differ in the log stream they hand it. A bad command line or directory gives 2, a
 * job that failed gives 1.
 */
#include <getopt.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fatal_errors.h"
#include "platform/file_io.h"
#include "platform/standard_streams.h"
#include "platform/path_text.h"
#include "platform/system_service.h"
#include "records/hourly_records.h"
#include "service/line_service.h"
#include "settings/product.h"
#include "publishing/publisher.h"

namespace {

// Printed whole by --help. The option table in main also takes --service, which this text leaves
// out because it is meant for the service control manager.
const char* const kHelp = R"(Usage: velmorad [--dir DIR] [--install-service | --remove-service | --rebuild-records]
The Modbus RTU master of the temperature-measuring line, without a window: starts acquiring at
once from the stored port of ./config.ini (written with its first-run values when missing), keeps
History.csv and Alarms.csv as the window does, and logs its messages to standard error, one
timestamped line each.

Options:
  -d, --dir DIR       working directory: config.ini, ports/, History.csv, Alarms.csv (default: .)
  --install-service   Windows: register velmorad as a service that starts with the system, run in
                      DIR (not started now)
  --remove-service    Windows: stop the service and remove it
  --rebuild-records   count records.db (the hourly statistics) again from History-archive/,
                      History-old.csv and History.csv, then exit; the line need not stop
  -h, --help          show this help
  -v, --version       show the version

With [历史归档] 日报表=1 in config.ini it writes the day before's report (日报表) as
reports/日报表-YYYYMMDD.csv after each local midnight, and at the start where that file is missing;
CSV only: the PDF and the print are the window's (velmorad has no Qt).

SIGTERM or SIGINT stops it after the row being written; on Windows so do Ctrl+C, Ctrl+Break,
closing its console and the service's stop, and as a service it logs to velmorad.log in DIR.
Exit status: 0 when stopped, 1 when the stored port does not open (in use by another program,
missing, not permitted), 2 for a bad command line or directory.
)";

constexpr int kUsageError = 2;

// Installing, removing and running the service all take the name from here, so that they mean the
// same service.
const velmora::ServiceDefinition kService{
    .name = "velmorad",
    .displayName = "Velmora line (velmorad)",
    .description = "The Modbus RTU master of the temperature-measuring line: polls the concentrators, keeps "
                   "History.csv and Alarms.csv."};

int usageError(const std::string& problem) {
  std::fprintf(stderr, "velmorad: %s\nTry 'velmorad --help'.\n", problem.c_str());
  return kUsageError;
}

// The line until it is stopped; its messages to `log`.
int runLine(std::ostream& log) {
  try {
    velmora::LineService service(log);
    // Publishing, when config.ini names a broker, follows the line from its first scan; only once
    // the port is ours, so that a second copy on a held port never takes the first one's session.
    std::unique_ptr<velmora::Publisher> publisher;
    // run calls this lambda after the port has opened and before it starts acquiring, so the
    // observer is set ahead of the first scan. The publisher is held outside the lambda because
    // control gets a bare pointer, which has to stay good until run has torn the core down.
    return service.run([&] {
      velmora::AcquisitionControl& control = service.control();
      publisher = velmora::publisherFor(control.settingsFile().LoadPublishing(), service, countersOf(control.state()));
      control.setObserver(publisher.get());
    });
  } catch (const std::exception& error) {
    // Whatever the constructor or run throws ends here as status 1, the same as a port that did
    // not open.
    log << "velmorad: " << error.what() << std::endl;
    return 1;
  }
}

// records.db counted again, its progress on standard error; the old counts hold until the new ones
// are in.
int rebuildRecords() {
  // The numbers of concentrators and points come from the settings as they stand now, and the
  // whole recount goes by them.
  const velmora::LineConfig config = velmora::lineConfigOf(velmora::SettingsFile().Load());
  velmora::HourlyRecords records(".");
  std::error_code error = records.open();
  if (records.movedAside())
    std::fprintf(stderr, "velmorad: %s was damaged: kept as %s\n", velmora::HourlyRecords::kFileName,
                 velmora::HourlyRecords::kDamagedName);
  // No percentage equals -1, so the first call prints even at 0%.
  int shown = -1;
  if (!error)
    error = records.rebuild({config.concentratorCount, config.pointCount}, [&](double share) {
      // Prints when the whole percentage changes: shares of 0.251 and 0.258 both cut down to 25
      // and give one line, 0.26 gives the next. The assignment to shown sits in the last argument
      // of the call.
      if (const int percent = static_cast<int>(share * 100); percent != shown)
        std::fprintf(stderr, "velmorad: rebuilding %s: %d%%\n", velmora::HourlyRecords::kFileName, shown = percent);
      return true;
    });
  if (error) {
    std::fprintf(stderr, "velmorad: %s not rebuilt: %s\n", velmora::HourlyRecords::kFileName,
                 velmora::writeFailureText(error, velmora::HourlyRecords::kFileName).c_str());
    return 1;
  }
  std::printf("velmorad: %s rebuilt\n", velmora::HourlyRecords::kFileName);
  return 0;
}

// Turns the outcome of installing or removing into a message and an exit status. A system without
// this kind of service gets a hint about the package in place of the bare error text.
int reportServiceChange(std::error_code error, const char* done) {
  if (!error) {
    std::printf("velmorad: %s\n", done);
    return 0;
  }
  if (error == std::errc::operation_not_supported)
    std::fputs("velmorad: here the velmorad package installs the service (systemd)\n", stderr);
  else
    std::fprintf(stderr, "velmorad: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::keepStandardStreamsOpen();
  velmora::reportUncaughtExceptionsAsCrashes();
  std::vector<std::string> utf8Arguments = velmora::programArguments(argc, argv);
  std::vector<char*> arguments;
  // These pointers lead into the strings of utf8Arguments, as optarg and directory do later, so
  // that vector must not change from here on. The null added after them keeps argv[argc] null, as
  // in the argv main was given.
  for (std::string& argument : utf8Arguments) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  argc = static_cast<int>(utf8Arguments.size());
  argv = arguments.data();
  const option longOptions[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {"install-service", no_argument, nullptr, 'i'},
      {"remove-service", no_argument, nullptr, 'r'},
      {"service", no_argument, nullptr, 's'},
      {"rebuild-records", no_argument, nullptr, 'b'},
      {nullptr, 0, nullptr, 0},
  };
  ::opterr = 0;  // our own messages, in one style
  const char* directory = nullptr;
  int action = 0;  // i, r, s or b: what to do instead of running the line here
  // The leading colon makes getopt_long return ':' for an option without its argument, which keeps
  // that case apart from an unknown option.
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
      case 'i':
      case 'r':
      case 's':
      case 'b':
        // Only noted here, so that a --dir further along still counts. Of several actions the last
        // one wins: --install-service --remove-service removes.
        action = c;
        break;
      case ':':
        return usageError("--dir needs a directory");
      default:
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
  // Stays clear without --dir, so the failure branch below is reached only with a directory to
  // name.
  std::error_code entered;
  if (directory) std::filesystem::current_path(velmora::pathOfUtf8(directory), entered);
  if (entered) {
    std::fprintf(stderr, "velmorad: cannot enter %s: %s\n", directory, entered.message().c_str());
    return kUsageError;
  }
  // The current directory is recorded after --dir was entered, so a relative DIR reaches the
  // service as a full path.
  if (action == 'i')
    return reportServiceChange(velmora::installService(kService, velmora::thisProgram(), std::filesystem::current_path()),
                               "service velmorad installed; it starts with the system");
  if (action == 'r') return reportServiceChange(velmora::removeService(kService.name), "service velmorad removed");
  if (action == 'b') return rebuildRecords();
  if (action == 's') {
    // Opened in the directory just entered and appended to, so the lines of earlier runs stay. It
    // outlives the lambda that writes to it.
    std::ofstream log("velmorad.log", std::ios::app);
    // An empty result means the program was not run as a service, as when --service is typed by
    // hand, and counts as a usage error; otherwise the code is the exit status.
    if (const auto code = velmora::runAsService(kService.name, [&] { return runLine(log); })) return *code;
    return usageError("--service is for the service control manager");
  }
  return runLine(std::cerr);
}
