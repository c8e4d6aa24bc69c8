// veltro_desktop: the Veltro Console window and the VPN backend behind it.
//   veltro_desktop [--automation]   (--automation: WebDriver may drive the window; tests only)
#include "veltro/desktop/entry.h"

int main(int argc, char** argv) {
  return veltro::desktop::desktop_main(argc, argv);
}
