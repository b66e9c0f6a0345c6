// The windows we add to the program on the screens its operators have: 1024x768, 1280x800 and
// 1920x1080, each at scale 1 and 1.5, as six screens of the offscreen platform side by side. Each opens
// within the work area of its screen, and every text it shows is whole; so does the status strip. The
// pages laid out as the original's template keep its layout and fonts, and are not checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsView>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOption>
#include <QTableView>

#include "alarms/alarm_journal.h"
#include "records/history_log.h"
#include "support/config_ini.h"
#include "support/hand_ticks.h"
#include "support/qt_helpers.h"
#include "support/simulated_line.h"
#include "support/temp_dir.h"
#include "ui/alarm_window.h"
#include "ui/line_diagnostics.h"
#include "ui/trend_window.h"
#include "ui/velmora_app.h"
#include "ui/velmora_dlg.h"

namespace velmora::ui {
namespace {

using testing::clickAt;
using testing::dismissMessageBoxes;
using testing::SimulatedLine;
using testing::TempDir;
using testing::within;
using testing::writeFile;

// The name ties the setup together: main writes it into the platform's screen list and the scale
// factors, screenNamed looks the screen up by it, and testName turns it into the name of the test.
// Width and height are the platform's pixels, before scaling: 1024x768 at 1.5 leaves a window only
// about 683x512 to lay itself out in.
struct ScreenConfig {
  const char* name;
  int width, height;
  double scale;
};

// Far apart, so that no window of one reaches another.
constexpr ScreenConfig kScreens[] = {
    {"1024x768", 1024, 768, 1.0},  {"1280x800", 1280, 800, 1.0},  {"1920x1080", 1920, 1080, 1.0},
    {"1024x768@1.5", 1024, 768, 1.5}, {"1280x800@1.5", 1280, 800, 1.5}, {"1920x1080@1.5", 1920, 1080, 1.5},
};
// Left edges lie at 0, 4000 and so on up to 20000; the widest screen takes 1920, so at least 2080
// pixels stay free between two neighbours.
constexpr int kScreenSpacing = 4000;

QScreen* screenNamed(const char* name) {
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->name() == QString::fromUtf8(name)) return screen;
  // A platform that came up without the configured screens ends here; the test asserts on the null
  // before it uses the screen.
  return nullptr;
}

// A text that does not fit where it is shown: where, the text, the room it needs and the room it has.
struct Cut {
  QString where;
  QString text;
  // Both numbers are widths, except for wrapped labels, where they are heights, and for chart
  // texts, where they are 0 because only the text is known.
  int needed;
  int room;
};

// Two widgets of one class in the same window get the same name; the text kept in the Cut tells
// them apart.
QString nameOf(const QWidget& widget) {
  return QString::fromUtf8(widget.metaObject()->className()) + "/" + widget.window()->windowTitle();
}

void checkButton(QAbstractButton& button, std::vector<Cut>& cuts) {
  if (button.text().isEmpty()) return;
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  // The style sets aside room for the indicator of a check box or radio button, so each kind has
  // to be asked for its own contents rectangle; the button's full width would be too generous.
  const QStyle::SubElement contents = qobject_cast<QCheckBox*>(&button)    ? QStyle::SE_CheckBoxContents
                                      : qobject_cast<QRadioButton*>(&button) ? QStyle::SE_RadioButtonContents
                                                                            : QStyle::SE_PushButtonContents;
  const int room = button.style()->subElementRect(contents, &option, &button).width();
  // The ampersand marks the shortcut letter and takes no room, so "&Save" is measured as "Save".
  // text() returns a copy, which leaves the button's own text alone.
  const int needed = button.fontMetrics().horizontalAdvance(button.text().remove('&'));
  if (needed > room) cuts.push_back({nameOf(button), button.text(), needed, room});
}

void checkLabel(QLabel& label, std::vector<Cut>& cuts) {
  // Measuring the source of a rich text would count its tags as letters, so such labels are passed
  // over.
  if (label.text().isEmpty() || label.textFormat() == Qt::RichText) return;
  if (label.wordWrap()) {
    // A wrapped label breaks its lines to suit its width, so what can run out is the height: the
    // lines needed at the present width must fit into it.
    const int needed = label.heightForWidth(label.width());
    if (needed > label.height()) cuts.push_back({nameOf(label) + " (height)", label.text(), needed, label.height()});
    return;
  }
  const int room = label.contentsRect().width() - 2 * label.margin();
  const int needed = label.fontMetrics().horizontalAdvance(label.text());
  if (needed > room) cuts.push_back({nameOf(label), label.text(), needed, room});
}

void checkGroupBox(QGroupBox& group, std::vector<Cut>& cuts) {
  // The title is measured against the whole box, with one average character added as an allowance
  // for the space around it.
  const int needed = group.fontMetrics().horizontalAdvance(group.title()) + group.fontMetrics().averageCharWidth();
  if (needed > group.width()) cuts.push_back({nameOf(group), group.title(), needed, group.width()});
}

void checkComboBox(QComboBox& list, std::vector<Cut>& cuts) {
  QStyleOptionComboBox option;
  option.initFrom(&list);
  option.editable = list.isEditable();
  option.frame = list.hasFrame();
  // The edit field is what the frame and the arrow leave over, and both editable and frame can
  // change it, hence the option is filled from the list first. Only the current text is measured,
  // not the other entries.
  const int room =
      list.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &list).width();
  const int needed = list.fontMetrics().horizontalAdvance(list.currentText());
  if (needed > room) cuts.push_back({nameOf(list), list.currentText(), needed, room});
}

void checkSpinBox(QAbstractSpinBox& box, std::vector<Cut>& cuts) {
  // The text is drawn in the line edit inside the box, beside the step buttons, so that child's
  // width is the room. text() brings any prefix and suffix with it.
  const QLineEdit* edit = box.findChild<QLineEdit*>();
  const int needed = box.fontMetrics().horizontalAdvance(box.text());
  if (edit && needed > edit->width()) cuts.push_back({nameOf(box), box.text(), needed, edit->width()});
}

void checkTable(QTableView& table, std::vector<Cut>& cuts) {
  const QAbstractItemModel& model = *table.model();
  // Item delegates keep the focus margin plus one pixel free on either side of a text. With a
  // metric of 2 that makes 2 * (2 + 1) = 6 pixels on top of the text's own width.
  const int margin = 2 * (table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1);
  for (int column = 0; column < model.columnCount(); ++column) {
    const int width = table.columnWidth(column);
    if (table.isColumnHidden(column) || width == 0) continue;
    for (int row = 0; row < model.rowCount(); ++row) {
      const QModelIndex index = model.index(row, column);
      const QString text = model.data(index, Qt::DisplayRole).toString();
      if (text.isEmpty()) continue;
      // The model may give a cell a font of its own, for instance a bold and therefore wider one;
      // the table's font counts only where it gives none.
      const QVariant font = model.data(index, Qt::FontRole);
      const QFontMetrics metrics(font.isValid() ? font.value<QFont>() : table.font());
      const int needed = metrics.horizontalAdvance(text) + margin;
      if (needed > width) cuts.push_back({nameOf(table) + QStringLiteral(" cell"), text, needed, width});
    }
  }
  for (QHeaderView* header : {table.horizontalHeader(), table.verticalHeader()}) {
    if (!header->isVisible()) continue;
    const int headerMargin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int section = 0; section < header->count(); ++section) {
      // Sections of the horizontal header each have their own width, while those of the vertical
      // header share the width of the header; their section size would be a row height.
      const int room = header->orientation() == Qt::Horizontal ? header->sectionSize(section) : header->width();
      if (header->isSectionHidden(section) || room == 0) continue;
      const QString text = model.headerData(section, header->orientation(), Qt::DisplayRole).toString();
      const int needed = header->fontMetrics().horizontalAdvance(text) + headerMargin;
      if (needed > room) cuts.push_back({nameOf(table) + QStringLiteral(" header"), text, needed, room});
    }
  }
}

void checkChart(const QGraphicsView& view, std::vector<Cut>& cuts) {
  // Every text the helper returns counts as a cut, whatever its size.
  for (const QString& text : testing::shortenedChartTexts(view)) cuts.push_back({"chart", text, 0, 0});
}

std::vector<Cut> cutTexts(QWidget& window) {
  std::vector<Cut> cuts;
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    // Pages hidden within the window are left out, as their layout may never have been done.
    // Unlike isVisible, isVisibleTo does not depend on the window itself being on screen.
    if (!widget->isVisibleTo(&window)) continue;
    // The casts pick the check by type, and a widget of none of these types is passed over. A line
    // edit inside a spin box is one of those: it is covered through its box.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) checkButton(*button, cuts);
    if (auto* label = qobject_cast<QLabel*>(widget)) checkLabel(*label, cuts);
    if (auto* group = qobject_cast<QGroupBox*>(widget)) checkGroupBox(*group, cuts);
    if (auto* list = qobject_cast<QComboBox*>(widget)) checkComboBox(*list, cuts);
    if (auto* box = qobject_cast<QAbstractSpinBox*>(widget)) checkSpinBox(*box, cuts);
    if (auto* table = qobject_cast<QTableView*>(widget)) checkTable(*table, cuts);
    if (auto* chart = qobject_cast<QGraphicsView*>(widget)) checkChart(*chart, cuts);
  }
  return cuts;
}

// Used as the message of a failed expectation, one line for each cut, such as 'Save' needs 40 has
// 32; no cuts give an empty text.
std::string listed(const std::vector<Cut>& cuts) {
  std::string text;
  for (const Cut& cut : cuts)
    text += "\n  " + cut.where.toStdString() + " '" + cut.text.toStdString() + "' needs " + std::to_string(cut.needed) +
            " has " + std::to_string(cut.room);
  return text;
}

// A window of ours, shown: within the work area of its screen, every text whole.
void expectFits(QWidget* window, const char* what) {
  SCOPED_TRACE(what);
  // A failed assertion leaves only this function, so the test goes on with its next window. The
  // null check also catches a message box that never opened.
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(within([window] { return window->isVisible(); }));
  const QRect area = window->screen()->availableGeometry();
  // A lambda rather than a stored rectangle, because the frame can still move while the wait below
  // asks again.
  const auto placed = [window] { return window->frameGeometry(); };
  EXPECT_TRUE(within([&] { return area.contains(placed()); }))  // as the platform places it
      << placed().x() << "," << placed().y() << " " << placed().width() << "x" << placed().height() << " outside "
      << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
  // Layouts settle as events are handled, so the texts are measured again until none is cut. The
  // list in the message is built only on failure, from the state at the end of the wait.
  EXPECT_TRUE(within([window] { return cutTexts(*window).empty(); })) << listed(cutTexts(*window));  // laid out
}

// Each text the strip shows lies whole within it.
void expectWholeStrip(CStatusStrip& strip) {
  // A label's geometry is relative to its parent, so comparing it with the strip's own rectangle
  // holds for direct children only.
  for (const QLabel* label : strip.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    if (label->isHidden()) continue;
    EXPECT_TRUE(strip.rect().contains(label->geometry())) << label->text().toStdString() << " beyond the strip";
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
  }
}

class ScreenFitTest : public ::testing::TestWithParam<ScreenConfig> {
 protected:
  // Returns a value only so that a member initializer can call it, which places the writing
  // between the folder and the simulated line.
  static bool writeFiles() {
    // Four concentrators of 18 points make 72, exactly the cells the grid has, so the data page is
    // measured full.
    writeFile("config.ini",
              testing::ConfigIni{.concentrators = "4", .pointCount = "18", .history = "0", .lineEnd = "\r\n"}.text());
    writeFile("values.txt", "1 1 23.5\n1 2 silent\n1 3 35\n");
    // 72 alarms awaiting acknowledgement, the most the strip and the alarm window count.
    std::string alarms(kAlarmJournalHeader);
    const std::string now = historyTime(std::time(nullptr));
    // Runs from 温度R1-1 to 温度R4-18, 4 * 18 = 72 rows, all with the same time.
    for (int concentrator = 1; concentrator <= 4; ++concentrator)
      for (int point = 1; point <= 18; ++point)
        alarms += now + ",温度R" + std::to_string(concentrator) + "-" + std::to_string(point) + "," +
                  std::to_string(concentrator) + ",高于上限,35.0,30,报警\r\n";
    writeFile("Alarms.csv", alarms);
    return true;
  }

  QString cell(int row, int column) {
    auto& model = dialog->dataPage().model();
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
  }
  bool tickUntil(const std::function<bool()>& done) { return testing::tickTurnsUntil(dialog->control(), done); }

  // Members are set up in this order and torn down in reverse: the folder comes first, then the
  // files, then the simulator that is given values.txt, and last the dialog. Moving one up would
  // let it start without what it needs.
  TempDir dir;
  bool filesWritten = writeFiles();
  SimulatedLine line{3, {"--slaves", "4", "--values", "values.txt", "--vanish-for", "600000"}};
  std::unique_ptr<CVelmoraDlg> dialog = std::make_unique<CVelmoraDlg>(AcquisitionOptions{ComPorts("ports", false)});
};

// "1024x768@1.5" as a test's name may have it: 1024x768_1_5.
std::string testName(const ::testing::TestParamInfo<ScreenConfig>& info) {
  std::string name = info.param.name;
  // GoogleTest takes only letters, digits and underscores in these names, and they must differ;
  // the six screens still do after the replacement. The cast is needed because isalnum is
  // undefined for negative characters.
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFitTest, ::testing::ValuesIn(kScreens), testName);
TEST_P(ScreenFitTest, EveryWindowOfOursFitsAndShowsEveryTextWhole) {
  QScreen* screen = screenNamed(GetParam().name);
  ASSERT_NE(screen, nullptr);
  // The dialog is put on its screen before OnInitDialog, so that what it works out there is based
  // on this screen and its scale.
  dialog->setScreen(screen);
  dialog->move(screen->availableGeometry().topLeft());
  dialog->OnInitDialog();
  testing::dismissMessageBoxes();
  EXPECT_TRUE(screen->availableGeometry().contains(dialog->frameGeometry()));
  clickAt(dialog->button(1001));
  // Row 1, column 2 is the value of point 2 of concentrator 1, which values.txt makes silent.
  // Waiting for its timeout text means the page already shows acquired values when it is measured.
  ASSERT_TRUE(tickUntil([&] { return cell(1, 2) == "通信超时"; }));
  expectFits(dialog.get(), "the data page");

  dialog->OnLineDiagnostics();
  expectFits(dialog->diagnostics(), "line diagnostics");
  dialog->OnAlarms();
  // A table still waiting for its rows would have no cell texts to measure and would pass for the
  // wrong reason.
  ASSERT_TRUE(within([&] { return dialog->alarmWindow()->journalUpToDate(); }));
  expectFits(dialog->alarmWindow(), "alarms");
  for (int point = 0; point < 8; ++point) dialog->OnTrend(point);
  expectFits(dialog->trend(), "trend of eight points");
  // The casts give the list one element type, as the pointers are of different window classes.
  for (QWidget* window : {static_cast<QWidget*>(dialog->trend()), static_cast<QWidget*>(dialog->alarmWindow()),
                          static_cast<QWidget*>(dialog->diagnostics())})
    window->close();

  clickAt(dialog->button(1001));
  clickAt(dialog->button(1003));
  expectFits(dialog.get(), "the communication page");
  clickAt(dialog->button(1002));
  expectFits(dialog.get(), "the acquisition settings page");
  // A negative count and an upper limit beyond the range of a double, about 1.8e308, give the Save
  // box warnings to show.
  dialog->setupPage().pointCountEdit().setText("-5");
  dialog->setupPage().lowerLimitEdit().setText("20");
  dialog->setupPage().upperLimitEdit().setText("1e400");
  clickAt(dialog->setupPage().saveButton());
  expectFits(testing::openMessageBox(), "the Save box and its warnings");
  testing::dismissMessageBoxes();

  // The strip at its longest: every concentrator lost, the line gone and retrying.
  clickAt(dialog->button(1004));
  clickAt(dialog->button(1001));
  line.vanish();
  CStatusStrip& strip = dialog->statusStrip();
  // The turns go on until the strip carries the loss of the line and of all four concentrators at
  // once. Boxes are dismissed on each pass, since one may open while the wait is running.
  ASSERT_TRUE(tickUntil([&] {
    testing::dismissMessageBoxes();
    bool allLost = strip.lineLabel().text().endsWith("已断开，重试中");
    for (int address = 1; address <= 4; ++address) allLost &= strip.concentratorLabel(address).text().contains("失联");
    return allLost;
  }));
  expectWholeStrip(strip);
  testing::screenshot(*dialog, (std::string("fit-main-") + GetParam().name).c_str());
}

}  // namespace
}  // namespace velmora::ui

// Six screens of the offscreen platform, each at its own scale.
int main(int argc, char** argv) {
  QString screens;
  QStringList factors;
  for (std::size_t i = 0; i < std::size(velmora::ui::kScreens); ++i) {
    const auto& screen = velmora::ui::kScreens[i];
    if (!screens.isEmpty()) screens += ",";
    // The third screen, for example, gets x = 2 * 4000 = 8000. Ratio and DPI are the same for
    // each, so the scale comes from the factors alone.
    screens += QStringLiteral(R"({"name":"%1","x":%2,"y":0,"width":%3,"height":%4,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1})")
                   .arg(screen.name)
                   .arg(static_cast<int>(i) * velmora::ui::kScreenSpacing)
                   .arg(screen.width)
                   .arg(screen.height);
    factors << QStringLiteral("%1=%2").arg(screen.name).arg(screen.scale);
  }
  // Named relatively, in the working folder: the platform's arguments are split at colons, which a
  // Windows drive letter would bring in.
  const std::string configName = "velmora-screens-" + std::to_string(QCoreApplication::applicationPid()) + ".json";
  // The file and both variables have to be in place before QApplication is constructed, because it
  // loads the platform and its screens then. The process ID in the file name keeps test processes
  // that share a folder apart.
  velmora::testing::writeFile(configName, QStringLiteral(R"({"screens":[%1]})").arg(screens).toStdString());
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + configName.c_str());
  qputenv("QT_SCREEN_SCALE_FACTORS", factors.join(';').toUtf8());
  QApplication application(argc, argv);
  std::filesystem::remove(configName);  // read as the platform came up
  velmora::ui::loadQtTranslations(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
