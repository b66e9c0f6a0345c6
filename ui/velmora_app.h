#pragma once

class QCoreApplication;

namespace velmora::ui {

// The application: runs the main window until it ends, then tears it down.
class CVelmoraApp {
 public:
  int run(int argc, char** argv);
};

// Qt's own texts (standard buttons, the edit menu) in Chinese, as the rest of the program speaks;
// false where the translations are not installed, and then they stay in English.
bool loadQtTranslations(QCoreApplication& application);

}  // namespace velmora::ui
