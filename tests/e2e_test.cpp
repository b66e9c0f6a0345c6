// The real velmora on an X server of its own, without a window manager unless a test starts one,
// against velmora-sim, driven the way a person drives it: xdotool moves the pointer to a control,
// clicks and types with real X input, and the test looks at the screen and the files afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <QClipboard>
#include <QImage>
#include <QScreen>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/config_ini.h"
#include "support/eventually.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"
#include "platform/text_encoding.h"
#include "ui/dialog_layout.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::commandOutput;
using testing::eventually;
using testing::readFile;
using testing::SimulatedLine;
using testing::TempDir;
using testing::writeFile;

const QColor kNormal(204, 232, 207);
const QColor kOutOfLimits(255, 70, 31);
const QColor kSilent(233, 150, 122);

// Xvfb on the first display number free, for as long as the test program runs.
class VirtualScreen {
 public:
  VirtualScreen() : name_(freeDisplay()), server_({"Xvfb", name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {
    const std::string socket = "/tmp/.X11-unix/X" + name_.substr(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline && !server_.exitStatus())
      std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(socket)) throw std::runtime_error("Xvfb did not come up (is it installed?)");
  }
  const std::string& name() const { return name_; }

 private:
  static std::string freeDisplay() {
    for (int number = 90; number < 200; ++number)
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) return ":" + std::to_string(number);
    throw std::runtime_error("no free X display");
  }

  std::string name_;
  ChildProcess server_;
};

// openbox managing the X server for as long as it lives, as on an operator's desktop: it decides which
// window has the keyboard.
class WindowManager {
 public:
  WindowManager() : openbox_({"openbox", "--sm-disable"}) {
    const auto managing = [] {
      return commandOutput({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).second.find("window id") != std::string::npos;
    };
    if (!eventually(managing, 10s))
      throw std::runtime_error("openbox did not come up (is it installed?)");
  }

 private:
  ChildProcess openbox_;
};

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  ASSERT_TRUE(commandOutput(args).first) << args[1];
}

void clickAt(QPoint point) {
  xdotool({"mousemove", "--sync", std::to_string(point.x()), std::to_string(point.y())});
  xdotool({"click", "1"});
}

// The mapped windows whose title matches `pattern`.
std::set<std::string> windowsNamed(const std::string& pattern) {
  std::istringstream ids(commandOutput({"xdotool", "search", "--onlyvisible", "--name", pattern}).second);
  return {std::istream_iterator<std::string>(ids), std::istream_iterator<std::string>()};
}

// The window's client area on the screen, once it is shown.
QRect clientArea(const std::string& window) {
  std::istringstream shell(commandOutput({"xdotool", "getwindowgeometry", "--shell", window}).second);
  std::map<std::string, int> values;
  for (std::string line; std::getline(shell, line);)
    if (const auto equals = line.find('='); equals != std::string::npos)
      values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
  return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

QImage screenshot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// The screen as it is now, for a person to look at, when VELMORA_SCREENSHOTS names a folder.
void keepScreenshot(const char* name) {
  if (const char* folder = std::getenv("VELMORA_SCREENSHOTS"))
    screenshot().save(QString::fromUtf8(folder) + "/e2e-" + name + ".png");
}

// Where a person finds a control: its place in the window's or a page's template, in the dialog
// units of that template's font, stretched with the window from the template's size to its own.
class Places {
 public:
  explicit Places(QRect client)
      : client_(client),
        main_(ui::DialogUnits::of(ui::templateFont(9))),
        page_(ui::DialogUnits::of(ui::templateFont(8))) {
    const QRect original = main_.toPixels(0, 0, 455, 250);
    fx_ = static_cast<double>(client.width()) / original.width();
    fy_ = static_cast<double>(client.height()) / original.height();
  }

  QPoint onWindow(double x, double y) const { return client_.topLeft() + scaled(inPixels(main_, x, y)); }
  // Measured from the page host's corner, 93,34 in the window's units.
  QPoint onPage(double x, double y) const { return onWindow(93, 34) + scaled(inPixels(page_, x, y)); }

 private:
  static QPointF inPixels(const ui::DialogUnits& units, double x, double y) {
    return {x * units.baseX / 4, y * units.baseY / 8};
  }
  QPoint scaled(QPointF point) const { return QPointF(point.x() * fx_, point.y() * fy_).toPoint(); }

  QRect client_;
  ui::DialogUnits main_;
  ui::DialogUnits page_;
  double fx_ = 1;
  double fy_ = 1;
};

// The middles of the controls the test uses, from the templates.
struct Middles {
  static constexpr QPointF start{45, 44}, acquisitionSettings{45, 84}, communication{45, 124}, data{45, 164},
      exit{45, 204};
  static constexpr QPointF twoConcentrators{130, 83}, lowerLimit{272, 65}, upperLimit{272, 83}, points{165, 150},
      save{247, 141}, closePort{225, 161}, openPort{167, 161}, portListArrow{237, 93};
};

// What Ctrl+C copies from the focused list, the cell the keys lead to, once it is `expected` or
// after a while.
std::string copiedCell(const std::vector<std::string>& keys, const std::string& expected) {
  for (const std::string& key : keys) xdotool({"key", key});
  xdotool({"key", "ctrl+c"});
  std::string copied;
  eventually(
      [&] {
        QApplication::processEvents();  // hears that the program now holds the clipboard
        copied = QGuiApplication::clipboard()->text().toStdString();
        return copied == expected;
      },
      3s);
  return copied;
}

bool shows(const QImage& shot, QRect area, const QColor& colour) {
  for (int y = area.top(); y <= area.bottom(); y += 2)
    for (int x = area.left(); x <= area.right(); x += 2)
      if (shot.pixelColor(x, y) == colour) return true;
  return false;
}

// A point of a cell in `colour` near its left edge, where no text reaches.
std::optional<QPoint> cellIn(const QImage& shot, QRect area, const QColor& colour) {
  for (int y = area.top(); y <= area.bottom(); y += 3)
    for (int x = area.left(); x <= area.right(); ++x)
      if (shot.pixelColor(x, y) == colour && shot.pixelColor(x + 4, y) == colour) return QPoint(x + 4, y);
  return std::nullopt;
}

std::string configValue(const std::string& key) {
  const std::string text = readFile("config.ini");
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return "(missing)";
  const auto start = at + key.size() + 1;
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void click(QPointF templateMiddle, bool onPage = false) {
    clickAt(onPage ? places->onPage(templateMiddle.x(), templateMiddle.y())
                   : places->onWindow(templateMiddle.x(), templateMiddle.y()));
  }
  void typeInto(QPointF editMiddle, const std::string& text) {
    click(editMiddle, true);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "30", "--", text});
  }
  // The box titled `caption` opens and goes with `key` (Enter unless told), typed at the screen as a
  // person answers it: the window with the keyboard takes it.
  void answerBox(const std::string& caption, const std::string& key = "Return") {
    const std::string pattern = "^" + caption + "$";
    ASSERT_TRUE(eventually([&] { return !windowsNamed(pattern).empty(); }, 10s)) << caption;
    xdotool({"key", key});
    ASSERT_TRUE(eventually([&] { return windowsNamed(pattern).empty(); }, 10s)) << caption << " stays open";
  }

  // The grid on the screen: it reaches beyond the page host, which clips it.
  QRect grid() const {
    return QRect(places->onPage(0, 1), places->onPage(413, 227)) &
           QRect(places->onWindow(93, 34), places->onWindow(93 + 355, 34 + 208));
  }
  // 启动, and readings in each of their colours on the screen within 3 s.
  void startAndSeeTheColours() {
    click(Middles::start);
    ASSERT_TRUE(eventually(
        [&] {
          const QImage shot = screenshot();
          return shows(shot, grid(), kNormal) && shows(shot, grid(), kOutOfLimits) && shows(shot, grid(), kSilent);
        },
        3s))
        << "no values in their colours";
  }
  // A click on a cell out of limits leaves it in its colour, over more than one poll.
  void clickKeepsTheColour(QPoint cell) {
    clickAt(cell);
    for (int look = 0; look < 5; ++look) {
      std::this_thread::sleep_for(250ms);
      EXPECT_EQ(screenshot().pixelColor(cell), kOutOfLimits) << "a clicked cell lost its colour";
    }
  }

  // The program's main window, once it has come up: its place on the screen is where clicks go.
  void waitForMainWindow(ChildProcess& program) {
    const bool shown = eventually([&] { return !windowsNamed("^Tarsine$").empty() || program.exitStatus(); }, 30s);
    ASSERT_FALSE(program.exitStatus()) << "the program ended at start, status " << *program.exitStatus();
    ASSERT_TRUE(shown) << "no window";
    places.emplace(clientArea(*windowsNamed("^Tarsine$").begin()));
  }

  TempDir dir;
  std::optional<Places> places;
};

TEST_F(EndToEndTest, AnOperatorRunsTheLineWithMouseAndKeyboard) {
  // The simulator's points drift between 2 and 8 degrees; every 7th lies outside 0 to 10 and every
  // 11th is silent.
  writeFile("config.ini",
            testing::ConfigIni{.concentrators = "4", .upperLimit = "10", .pointCount = "18", .lineEnd = "\r\n"}.text());
  SimulatedLine line(3, {"--slaves", "4"});
  ChildProcess program({VELMORA_PATH}, {"QT_QPA_PLATFORM=xcb"});
  ASSERT_NO_FATAL_FAILURE(waitForMainWindow(program));

  ASSERT_NO_FATAL_FAILURE(startAndSeeTheColours());

  // F3 opens the line diagnostics, whose counters move as the line is polled; Esc closes them.
  xdotool({"key", "F3"});
  ASSERT_TRUE(eventually([] { return !windowsNamed("^线路诊断$").empty(); }, 10s)) << "no diagnostics";
  const QRect diagnostics = clientArea(*windowsNamed("^线路诊断$").begin());
  const QImage countersBefore = screenshot().copy(diagnostics);
  keepScreenshot("diagnostics");
  EXPECT_TRUE(eventually([&] { return screenshot().copy(diagnostics) != countersBefore; }, 10s))
      << "the counters did not move";
  clickAt(diagnostics.center());
  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([] { return windowsNamed("^线路诊断$").empty(); }, 10s)) << "diagnostics stay open";

  // The grid repaints where the closed window was, in its own time.
  std::optional<QPoint> alarmed;
  ASSERT_TRUE(eventually([&] { return (alarmed = cellIn(screenshot(), grid(), kOutOfLimits)).has_value(); }, 10s))
      << "no cell out of limits";
  ASSERT_NO_FATAL_FAILURE(clickKeepsTheColour(*alarmed));

  click(Middles::acquisitionSettings);
  answerBox("velmora");   // refused while acquiring, under the program's own name
  click(Middles::start);  // stop

  click(Middles::acquisitionSettings);
  click(Middles::twoConcentrators, true);
  typeInto(Middles::lowerLimit, "-5");
  typeInto(Middles::upperLimit, "35");
  typeInto(Middles::points, "12");
  click(Middles::save, true);
  answerBox("Corvale");
  EXPECT_EQ(configValue("集中器配置"), "2");
  EXPECT_EQ(configValue("温度下限"), "-5");
  EXPECT_EQ(configValue("温度上限"), "35");
  EXPECT_EQ(configValue("变量点数"), "12");

  click(Middles::communication);
  click(Middles::closePort, true);  // the lists are locked while the port is open
  const auto before = windowsNamed(".*");
  click(Middles::portListArrow, true);
  ASSERT_TRUE(eventually([&] { return windowsNamed(".*").size() > before.size(); }, 10s)) << "no port list";
  keepScreenshot("port-list");
  xdotool({"key", "Return"});  // the port listed last, the simulated line
  EXPECT_TRUE(eventually([&] { return windowsNamed(".*").size() == before.size(); }, 10s));
  std::filesystem::remove("config.ini");
  click(Middles::openPort, true);
  answerBox("Corvale");
  EXPECT_EQ(configValue("端口"), "3");

  click(Middles::data);
  keepScreenshot("data-page");
  EXPECT_TRUE(eventually([&] { return shows(screenshot(), grid(), kNormal); }, 10s)) << "no labels on the data page";

  click(Middles::exit);
  EXPECT_TRUE(program.endsWithin(2s)) << "the program did not end";
  EXPECT_EQ(program.exitStatus().value_or(-1), 0);
}

// velmora.exe, the Windows build, under Wine on this X server without a window manager, against
// velmora-sim behind Wine's COM1, driven as the Linux program is. scripts/windows runs it with
// VELMORA_WINDOWS_PROGRAM naming velmora.exe and VELMORA_TEST_LINES the folder of links it mapped
// Wine's COM ports to; elsewhere it is skipped.
TEST_F(EndToEndTest, UnderWineTheWindowsProgramRunsTheLineAndSavesConfigAsWindowsDoes) {
  const char* windowsProgram = std::getenv("VELMORA_WINDOWS_PROGRAM");
  const char* wineLines = std::getenv("VELMORA_TEST_LINES");
  if (!windowsProgram || !wineLines) GTEST_SKIP() << "scripts/windows runs velmora.exe under Wine";
  // An operator's config.ini on Windows: GB18030 and CR LF.
  const testing::ConfigIni config{
      .port = "1", .concentrators = "4", .upperLimit = "10", .pointCount = "18", .lineEnd = "\r\n"};
  writeFile("config.ini", text::utf8ToGb18030(config.text()).value());
  SimulatedLine line(1, {"--slaves", "4"});
  const std::filesystem::path com1 = std::filesystem::path(wineLines) / "COM1";
  std::filesystem::remove(com1);
  std::filesystem::create_symlink(std::filesystem::absolute("ports/COM1"), com1);
  ChildProcess program({"wine", windowsProgram});
  ASSERT_NO_FATAL_FAILURE(waitForMainWindow(program));

  ASSERT_NO_FATAL_FAILURE(startAndSeeTheColours());
  keepScreenshot("wine-acquiring");
  std::optional<QPoint> alarmed = cellIn(screenshot(), grid(), kOutOfLimits);
  ASSERT_TRUE(alarmed.has_value());
  ASSERT_NO_FATAL_FAILURE(clickKeepsTheColour(*alarmed));
  click(Middles::start);  // stop

  click(Middles::acquisitionSettings);
  click(Middles::twoConcentrators, true);
  typeInto(Middles::upperLimit, "35");
  keepScreenshot("wine-acquisition-settings");
  click(Middles::save, true);
  answerBox("Corvale");
  const std::string saved = readFile("config.ini");
  EXPECT_NE(saved.find(text::utf8ToGb18030("[系统配置]\r\n集中器配置=2\r\n").value()), std::string::npos) << saved;
  EXPECT_NE(saved.find(text::utf8ToGb18030("温度上限=35\r\n").value()), std::string::npos) << saved;
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), std::count(saved.begin(), saved.end(), '\r'))
      << "a line not ended by CR LF";

  click(Middles::exit);
  EXPECT_TRUE(program.endsWithin(10s)) << "velmora.exe did not end";
  EXPECT_EQ(program.exitStatus().value_or(-1), 0);
}

// A concentrator that falls silent is an alarm of its own: the journal has it, and F4 lists it with
// its label and condition, read from the list as Ctrl+C copies its cells.
TEST_F(EndToEndTest, ALostConcentratorRaisesAnAlarmThatF4Lists) {
  // Four points, all between 2 and 8 degrees: the concentrator's is the only alarm.
  writeFile("config.ini", testing::ConfigIni{.pointCount = "4", .lineEnd = "\r\n"}.text());
  SimulatedLine line(3, {"--slaves", "2", "--fault", "silent=2"});
  ChildProcess program({VELMORA_PATH}, {"QT_QPA_PLATFORM=xcb"});
  ASSERT_NO_FATAL_FAILURE(waitForMainWindow(program));

  click(Middles::start);
  ASSERT_TRUE(eventually([] { return readFile("Alarms.csv").find(",集中器2,2,集中器失联,,,") != std::string::npos; }))
      << readFile("Alarms.csv");

  xdotool({"key", "F4"});
  ASSERT_TRUE(eventually([] { return !windowsNamed("^报警$").empty(); }, 10s)) << "no alarm window";
  // A click on its margin: the keys go to it, and the list keeps the focus.
  clickAt(clientArea(*windowsNamed("^报警$").begin()).topLeft() + QPoint(2, 2));
  keepScreenshot("alarms");
  EXPECT_EQ(copiedCell({"ctrl+Home", "Right"}, "集中器2"), "集中器2");
  EXPECT_EQ(copiedCell({"Right", "Right"}, "集中器失联"), "集中器失联");

  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([] { return windowsNamed("^报警$").empty(); }, 10s)) << "the alarm window stays open";
  click(Middles::exit);
  EXPECT_TRUE(program.endsWithin(2s)) << "the program did not end";
}

// Under a window manager, which gives the keyboard to a window only when it believes it should: each box
// has it as it opens, the one the operator's click opened and those the line opened on its own, stacked,
// each in turn as the one above it closes; so Enter closes it, and an Esc meant for it never reaches the
// main window, which it would end.
TEST_F(EndToEndTest, UnderAWindowManagerABoxThatJustOpenedHasTheKeyboard) {
  const WindowManager openbox;
  // A count no reply can carry: each concentrator refuses it, told once each in a box of its own.
  writeFile("config.ini", testing::ConfigIni{.concentrators = "4", .pointCount = "-5", .lineEnd = "\r\n"}.text());
  SimulatedLine line(3, {"--slaves", "4", "--vanish-for", "600000"});
  ChildProcess program({VELMORA_PATH}, {"QT_QPA_PLATFORM=xcb"});
  ASSERT_NO_FATAL_FAILURE(waitForMainWindow(program));

  click(Middles::acquisitionSettings);
  click(Middles::save, true);
  keepScreenshot("save-box-under-openbox");
  answerBox("Corvale");

  click(Middles::start);
  ASSERT_TRUE(eventually([] { return windowsNamed("^Brisell$").size() == 4; }, 10s)) << "no stacked boxes";
  keepScreenshot("stacked-boxes-under-openbox");
  for (std::size_t open = 4; open > 0; --open) {
    xdotool({"key", "Return"});
    ASSERT_TRUE(eventually([&] { return windowsNamed("^Brisell$").size() < open; }, 10s))
        << open << " boxes open: the Enter went elsewhere";
  }

  line.vanish();
  answerBox("Corvale", "Escape");  // the line is gone: told in a box nobody asked for
  click(Middles::acquisitionSettings);
  answerBox("velmora");  // the program still runs: the Esc did not reach the main window
  click(Middles::exit);
  EXPECT_TRUE(program.endsWithin(2s)) << "the program did not end";
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  velmora::VirtualScreen screen;
  ::setenv("DISPLAY", screen.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
