// Reads the small known-answer files beside the tests: "Name = value" lines, one blank line
// between entries, '#' comments. Values that look like hex are decoded on request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "veltro/base/bytes.h"

namespace veltro::test {

struct VectorEntry {
  std::map<std::string, std::string> fields;
  const std::string& text(const std::string& name) const;
  Bytes bytes(const std::string& name) const;  // missing -> empty
  bool has(const std::string& name) const { return fields.contains(name); }
};

std::vector<VectorEntry> read_vector_file(const std::string& file_name);

}  // namespace veltro::test
