#pragma once

namespace velmora::ui {

// The application: runs the main window until it ends, then tears it down.
class CVelmoraApp {
 public:
  int run(int argc, char** argv);
};

}  // namespace velmora::ui
