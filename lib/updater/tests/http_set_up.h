// The HTTP client's global set-up, as the program makes it: once, before any other thread, here
// while the test program's statics are made. Every fixture that makes requests includes it.
#pragma once

#include "veltro/updater/lifetime.h"

namespace veltro::updater_testing {

inline const bool kHttpSetUp = updater::set_up_http().has_value();

}  // namespace veltro::updater_testing
