/*
 * Sets up the standard streams and uncaught-exception reporting before constructing the
 * application, whose run result becomes the exit code.
 */
#include "platform/fatal_errors.h"
#include "platform/standard_streams.h"
#include "ui/velmora_app.h"

int main(int argc, char** argv) {
  velmora::keepStandardStreamsOpen();
  velmora::reportUncaughtExceptionsAsCrashes();
  return velmora::ui::CVelmoraApp().run(argc, argv);
}
