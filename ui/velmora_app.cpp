#include "ui/velmora_app.h"

#include <QApplication>

#include "ui/velmora_dlg.h"

namespace velmora::ui {

int CVelmoraApp::run(int argc, char** argv) {
  QApplication application(argc, argv);
  CVelmoraDlg dialog;
  dialog.OnInitDialog();
  dialog.exec();
  return 0;
}

}  // namespace velmora::ui
