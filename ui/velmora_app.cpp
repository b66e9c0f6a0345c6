/*
 * Starts Qt, loads its Chinese texts before the dialog is built, and returns 0 whatever result the
 * dialog ends with.
 */
#include "ui/velmora_app.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "ui/velmora_dlg.h"

namespace velmora::ui {

bool loadQtTranslations(QCoreApplication& application) {
  // Owned by the application, because an installed translator must outlive this call.
  auto* translator = new QTranslator(&application);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

int CVelmoraApp::run(int argc, char** argv) {
  QApplication application(argc, argv);
  loadQtTranslations(application);
  // Declared after the application so that it is destroyed first, as widgets must be.
  CVelmoraDlg dialog;
  dialog.OnInitDialog();
  dialog.exec();
  return 0;
}

}  // namespace velmora::ui
