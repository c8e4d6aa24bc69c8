#include "vector_file.h"

#include <fstream>
#include <stdexcept>

namespace veltro::test {

const std::string& VectorEntry::text(const std::string& name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) throw std::runtime_error("vector has no field " + name);
  return it->second;
}

Bytes VectorEntry::bytes(const std::string& name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) return {};
  auto decoded = hex_decode(it->second);
  if (!decoded) throw std::runtime_error("field " + name + " is not hex");
  return *decoded;
}

std::vector<VectorEntry> read_vector_file(const std::string& file_name) {
  std::ifstream in(std::string(VELTRO_CRYPTO_TEST_DATA) + "/" + file_name);
  if (!in) throw std::runtime_error("cannot open " + file_name);
  std::vector<VectorEntry> out;
  VectorEntry current;
  std::string line;
  auto flush = [&] {
    if (!current.fields.empty()) out.push_back(std::move(current));
    current = {};
  };
  while (std::getline(in, line)) {
    const auto view = trim_unicode_whitespace(line);
    if (view.empty()) {
      flush();
      continue;
    }
    if (view.front() == '#') continue;
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) throw std::runtime_error("bad line: " + line);
    current.fields[std::string(trim_unicode_whitespace(view.substr(0, eq)))] =
        std::string(trim_unicode_whitespace(view.substr(eq + 1)));
  }
  flush();
  return out;
}

}  // namespace veltro::test
