/*
 * Renders an error as failure text, headed by its last-added context (or its message if there is
 * none), then the remaining causes.
 */
#include "veltro/helper/entry.h"

#include <fmt/format.h>

namespace veltro::helper {

std::string render_failure(const Error& error) {
  std::vector<std::string> chain(error.contexts().rbegin(), error.contexts().rend());
  chain.push_back(error.message());
  std::string out = fmt::format("Error: {}\n", chain.front());
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // Causes are numbered from 0 only when two or more follow the headline.
      out += chain.size() > 2 ? fmt::format("    {}: {}\n", i - 1, chain[i])
                              : fmt::format("    {}\n", chain[i]);
    }
  }
  return out;
}

}  // namespace veltro::helper
