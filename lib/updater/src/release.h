// The release description: the body of the update endpoint's 200 answer, read for one platform.
// Its own header so that the fuzz target reaches the reader without the network.
#pragma once

#include <string_view>

#include "veltro/base/result.h"
#include "veltro/updater/updater.h"

namespace veltro::updater::detail {

// Reads `body` as the release offered for `options.target`; the package address must pass the
// same address rule as every download. Every failure reads "the release description is not
// valid: ...".
Result<AvailableRelease> read_release_description(std::string_view body,
                                                  const UpdaterOptions& options);

}  // namespace veltro::updater::detail
