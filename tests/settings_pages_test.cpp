// The settings pages under the offscreen platform, with real files and velmora-sim as the line.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "settings/number_text.h"
#include "support/config_ini.h"
#include "support/hand_ticks.h"
#include "support/qt_helpers.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"
#include "ui/velmora_dlg.h"

namespace velmora::ui {
namespace {

using testing::dismissMessageBoxes;
using testing::readFile;
using testing::screenshot;
using testing::SimulatedLine;
using testing::TempDir;
using testing::within;
using testing::writeFile;

// The tests rest on the other values this text carries: port 3, even parity, two concentrators,
// limits 0 and 30, history on. Changing a default in ConfigIni shifts what they expect.
const std::string kConfig = testing::ConfigIni{.baud = "4800"}.text();

class SettingsPagesTest : public ::testing::Test {
 protected:
  // The member dir is constructed before this body runs, so config.ini lands in the temporary
  // folder. No window exists yet, which lets a test rewrite or remove the file before
  // startWindow().
  SettingsPagesTest() { writeFile("config.ini", kConfig); }

  // OnInitDialog() tries the stored port at once. With no SimulatedLine built beforehand it leaves
  // a failure box open, which tests dismiss before they go on; otherwise a later
  // dismissMessageBoxes() would return that text as well.
  void startWindow() {
    dialog = std::make_unique<CVelmoraDlg>(AcquisitionOptions{ComPorts("ports", false)});
    dialog->OnInitDialog();
  }
  void click(QWidget& control) { testing::clickAt(control); }
  CPageCom& com() { return dialog->comPage(); }
  CPageSetup& setup() { return dialog->setupPage(); }
  // Takes the first "key=" anywhere in the file, whatever its section, and returns the text up to
  // the line feed: "波特率=4800\n" gives "4800". On a last line without one, find() yields npos and
  // substr() stops at the end of the file.
  std::string configValue(const char* key) {
    const std::string text = readFile("config.ini");
    const auto at = text.find(std::string(key) + "=");
    if (at == std::string::npos) return "(missing)";
    const auto start = at + std::string(key).size() + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  // Declared before dialog, so it is destroyed after it: the window goes while its folder still
  // exists.
  TempDir dir;
  std::unique_ptr<CVelmoraDlg> dialog;
};

TEST_F(SettingsPagesTest, WithoutAnyPortTheListIsEmptyAndOpenFails) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lists its own COM ports: there are always some, under Wine those scripts/windows maps";
#endif
  startWindow();
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"串口打开失败！"});
  click(dialog->button(1003));
  EXPECT_EQ(com().portList().count(), 0);
  EXPECT_FALSE(com().portList().isEnabled());
  click(com().openButton());
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"串口打开失败！"});
  EXPECT_FALSE(dialog->control().link().isOpen());
}

TEST_F(SettingsPagesTest, AFirstRunWritesConfigIniAsVelmoradDoes) {
  // The fixture has already written a file, so a first run has to be staged by taking it away
  // before the window starts.
  std::filesystem::remove("config.ini");
  startWindow();
  dismissMessageBoxes();
  EXPECT_EQ(readFile("config.ini"), testing::kFirstRunConfigIni);
}

TEST_F(SettingsPagesTest, OpenAppliesTheChoiceAndStoresWhatWasApplied) {
  // Must exist before the window: start-up then opens COM3 itself and no failure box appears.
  SimulatedLine line(3, {"--slaves", "2"});
  startWindow();
  EXPECT_TRUE(dismissMessageBoxes().isEmpty());
  EXPECT_GE(com().portList().findText("COM3"), 0);  // listed before it was opened
  EXPECT_EQ(com().baudList().count(), 4);
  EXPECT_EQ(com().parityList().itemText(2), "偶校验");

  click(dialog->button(1003));  // shown while open: the stored port, the lists locked
  EXPECT_EQ(com().portList().currentText(), "COM3");
  EXPECT_EQ(com().baudList().currentText(), "4800");
  // The index in this list is the stored number: "2" in the file selects item 2, and choosing item
  // 1 below stores "1".
  EXPECT_EQ(com().parityList().currentIndex(), 2);
  EXPECT_FALSE(com().portList().isEnabled());
  EXPECT_FALSE(com().baudList().isEnabled());
  screenshot(*dialog, "communication-page");

  click(com().closeButton());
  EXPECT_FALSE(dialog->control().link().isOpen());
  EXPECT_TRUE(com().baudList().isEnabled());
  EXPECT_EQ(com().portList().currentIndex(), com().portList().count() - 1);  // listed anew, the last one chosen
  // The simulated line, wherever the system lists it: Windows has ports of its own.
  com().portList().setCurrentIndex(com().portList().findText("COM3"));

  com().baudList().setCurrentIndex(-1);  // nothing chosen: the port's own rate is kept
  com().parityList().setCurrentIndex(1);
  click(com().openButton());
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"串口打开成功！"});
  EXPECT_TRUE(dialog->control().link().isOpen());
  EXPECT_FALSE(com().parityList().isEnabled());
  // The expected rate is read from the open port, not written here as a constant, since nothing
  // was chosen; the file must then hold that same number and not an empty text.
  const int ownRate = dialog->control().link().lineState()->baud;
  EXPECT_EQ(configValue("端口"), "3");
  EXPECT_EQ(configValue("波特率"), std::to_string(ownRate));
  EXPECT_EQ(configValue("校验方式"), "1");
}

TEST_F(SettingsPagesTest, RadiosChangeTheCountInMemoryOnlyUntilSave) {
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1004));  // labels in the grid
  click(dialog->button(1002));
  EXPECT_TRUE(setup().radio(2).isChecked());  // preset from the stored count
  EXPECT_EQ(setup().lowerLimitEdit().text(), "0");
  EXPECT_TRUE(setup().historyCheck().isChecked());
  // Takes effect without Save: the count goes from 2 to 3 in the configuration in force and the
  // grid's rows are dropped, while config.ini stays byte for byte as it was.
  click(setup().radio(3));
  EXPECT_EQ(dialog->control().state().config.snapshot()->concentratorCount, 3);
  EXPECT_FALSE(dialog->control().state().grid.hasRows());
  setup().lowerLimitEdit().setText("7");  // typed, not saved
  // Leaving the page and coming back must not reload the edit from the stored 0.
  click(dialog->button(1004));
  click(dialog->button(1002));
  EXPECT_EQ(setup().lowerLimitEdit().text(), "7");  // still in the edit
  EXPECT_EQ(dialog->control().state().config.snapshot()->lowerLimit, 0);
  EXPECT_EQ(readFile("config.ini"), kConfig);
}

TEST_F(SettingsPagesTest, SaveStoresTheTextsAsTypedAndPutsTheNumbersInForce) {
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1002));
  struct Case {
    const char* lower;
    const char* upper;
    std::int32_t lowerInForce, upperInForce;
    bool warned;
  };
  // "abc" has no digits and counts as 0 with a warning; "12.5" is cut to 12 without one, and 40000
  // shows that limits are not held to 16 bits.
  const Case cases[] = {
      {"abc", "30", 0, 30, true},
      {"12.5", "40000", 12, 40000, false},
  };
  for (const Case& c : cases) {
    setup().lowerLimitEdit().setText(c.lower);
    setup().upperLimitEdit().setText(c.upper);
    click(setup().saveButton());
    ASSERT_NE(testing::openMessageBox(), nullptr);
    // The detail has to be read before dismissMessageBoxes() closes the box.
    EXPECT_EQ(testing::openMessageBox()->informativeText().isEmpty(), !c.warned) << c.lower;
    EXPECT_EQ(dismissMessageBoxes(), QStringList{"系统配置保存成功！"});
    EXPECT_EQ(configValue("温度下限"), c.lower);
    EXPECT_EQ(configValue("温度上限"), c.upper);
    EXPECT_EQ(dialog->control().state().config.snapshot()->lowerLimit, c.lowerInForce);
    EXPECT_EQ(dialog->control().state().config.snapshot()->upperLimit, c.upperInForce);
  }
  setup().historyCheck().setChecked(false);
  setup().pointCountEdit().setText("63");
  click(setup().saveButton());
  EXPECT_TRUE(testing::openMessageBox()->informativeText().contains("62"));
  dismissMessageBoxes();
  // The check at Save works with the count just chosen here, not with the two concentrators in the
  // file.
  click(setup().radio(4));
  setup().pointCountEdit().setText("20");
  click(setup().saveButton());
  EXPECT_TRUE(testing::openMessageBox()->informativeText().contains("其余 8 个点不显示"))
      << "4 x 20 past the grid's 72";
  dismissMessageBoxes();
  // 63 is past the limit of 62, yet it is stored and put in force: the warning does not block the
  // save.
  setup().pointCountEdit().setText("63");
  click(setup().saveButton());
  dismissMessageBoxes();
  EXPECT_EQ(configValue("历史数据"), "0");
  EXPECT_EQ(dialog->control().state().config.snapshot()->historyEnabled, 0);
  EXPECT_EQ(dialog->control().state().config.snapshot()->pointCount, 63);
  screenshot(*dialog, "acquisition-settings-page");
}

// Settings that cannot work are saved as typed, and the Save box says of each what the program makes of it.
TEST_F(SettingsPagesTest, TheSaveBoxWarnsOfEachSettingThatCannotWork) {
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1002));
  struct Case {
    const char* lower;
    const char* upper;
    const char* points;
    QStringList warnings;
  };
  // With two concentrators: "9999999999" is capped at 2147483647, whose low byte is 255, so there
  // are 2 x 255 = 510 points and 510 - 72 = 438 beyond the grid. "-5" has the low byte 251, giving
  // 502 and 430. The texts also fix the order: point count, lower limit, upper limit, their
  // comparison, grid total.
  const Case cases[] = {
      {"20", "10", "18", {"温度下限 20 高于温度上限 10，任何读数都越限，每个点都将报警。"}},
      {"0", "1e400", "9999999999",
       {"变量点数“9999999999”不是 1 到 62 之间的整数，按 255 处理，集中器的回复将无法接收。",
        "温度上限“1e400”不是数字，按 1 处理。",
        "共 510 个点，表格只能显示前 72 个，其余 438 个点不显示（仍然采集并写入历史数据）。"}},
      {"abc", "-9999999999", "-5",
       {"变量点数“-5”不是 1 到 62 之间的整数，按 251 处理，集中器的回复将无法接收。", "温度下限“abc”不是数字，按 0 处理。",
        "温度上限“-9999999999”超出范围，按 -2147483648 处理。",
        "温度下限 0 高于温度上限 -2147483648，任何读数都越限，每个点都将报警。",
        "共 502 个点，表格只能显示前 72 个，其余 430 个点不显示（仍然采集并写入历史数据）。"}},
      {"-5", "35", "18", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    setup().lowerLimitEdit().setText(c.lower);
    setup().upperLimitEdit().setText(c.upper);
    setup().pointCountEdit().setText(c.points);
    click(setup().saveButton());
    ASSERT_NE(testing::openMessageBox(), nullptr);
    const QString detail = testing::openMessageBox()->informativeText();
    // Splitting an empty QString gives a list with one empty text, so the case without warnings is
    // mapped to an empty list by hand.
    EXPECT_EQ(detail.isEmpty() ? QStringList() : detail.split('\n'), c.warnings);
    EXPECT_EQ(dismissMessageBoxes(), QStringList{"系统配置保存成功！"});
    EXPECT_EQ(configValue("变量点数"), c.points);
  }
}

TEST_F(SettingsPagesTest, TheAcquisitionSettingsPageIsGreyWithMarksAsLargeAsItsTexts) {
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1002));
  for (QLineEdit* edit : {&setup().lowerLimitEdit(), &setup().upperLimitEdit(), &setup().pointCountEdit()}) {
    const QImage shown = edit->grab().toImage();
    // Four pixels in from the right edge, at half height, lies beyond the short text, so the
    // sample is the background and not a glyph.
    EXPECT_EQ(shown.pixelColor(shown.width() - 4, shown.height() / 2), QColor(205, 205, 205));
  }
  const auto markHeight = [](QWidget& control, QStyle::PixelMetric metric) {
    return control.style()->pixelMetric(metric, nullptr, &control);
  };
  for (int n = 1; n <= 4; ++n)
    EXPECT_GE(markHeight(setup().radio(n), QStyle::PM_ExclusiveIndicatorHeight),
              QFontMetrics(setup().radio(n).font()).ascent());
  EXPECT_GE(markHeight(setup().historyCheck(), QStyle::PM_IndicatorHeight),
            QFontMetrics(setup().historyCheck().font()).ascent());
  screenshot(*dialog, "acquisition-settings-page-grey");
}

TEST_F(SettingsPagesTest, AStoredHistoryFlagOutside0To2ShowsAndStaysOff) {
  writeFile("config.ini", "[系统配置]\n历史数据=5\n");
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1002));
  EXPECT_FALSE(setup().historyCheck().isChecked());
  EXPECT_EQ(dialog->control().state().config.snapshot()->historyEnabled, 0);
}

TEST_F(SettingsPagesTest, ASaveThatCannotBeWrittenSaysSoAndStillTakesEffect) {
  startWindow();
  dismissMessageBoxes();
  // Done after start-up, when the settings are already loaded. A folder under the file's name
  // makes the write fail for root too, which permission bits would not.
  std::filesystem::remove("config.ini");
  std::filesystem::create_directory("config.ini");
  click(dialog->button(1002));
  setup().upperLimitEdit().setText("45");
  click(setup().saveButton());
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"系统配置保存失败！"});
  EXPECT_EQ(dialog->control().state().config.snapshot()->upperLimit, 45);
}

TEST_F(SettingsPagesTest, EnterAndEscapeDoNothingOnTheSettingsPage) {
  startWindow();
  dismissMessageBoxes();
  click(dialog->button(1002));
  // In a plain QDialog, Return presses the default button and Escape rejects the dialog; here both
  // must leave window, page and file alone, so "99" stays unsaved.
  setup().upperLimitEdit().setFocus();
  setup().upperLimitEdit().setText("99");
  QTest::keyClick(&setup().upperLimitEdit(), Qt::Key_Return);
  QTest::keyClick(&setup().upperLimitEdit(), Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(setup().isVisible());
  EXPECT_TRUE(dismissMessageBoxes().isEmpty());
  EXPECT_EQ(configValue("温度上限"), "30");
}

TEST_F(SettingsPagesTest, APulledAdapterIsToldOnceAndAcquisitionGoesOnWhenItReturns) {
  SimulatedLine line(3, {"--slaves", "2", "--vanish-for", "400"});
  startWindow();
  click(dialog->button(1001));
  line.vanish();
  ASSERT_TRUE(within([] { return testing::openMessageBox() != nullptr; }));
  EXPECT_EQ(testing::openMessageBox()->text(), "串口已断开，正在每秒重试连接……");
  EXPECT_TRUE(com().portList().isEnabled());  // the operator may choose another port meanwhile
  // Left open, the notice that the line is down closes as the one that it is back opens.
  ASSERT_TRUE(within([] { return testing::openMessageBox()->text() != "串口已断开，正在每秒重试连接……"; }));
  // The list has to hold one text: had the first notice stayed open, two would come back.
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"串口已重新连接，采集继续。"});
  EXPECT_FALSE(com().portList().isEnabled());
  auto& model = dialog->dataPage().model();
  // Waits for a value in the grid's first row: an open port alone would not show that polling has
  // resumed.
  ASSERT_TRUE(testing::tickTurnsUntil(dialog->control(), [&] { return !model.data(model.index(0, 2), Qt::DisplayRole).toString().isEmpty(); }));
  EXPECT_TRUE(dismissMessageBoxes().isEmpty());
}

}  // namespace
}  // namespace velmora::ui
