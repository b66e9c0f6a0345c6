#include "ui/velmora_app.h"

int main(int argc, char** argv) { return velmora::ui::CVelmoraApp().run(argc, argv); }
