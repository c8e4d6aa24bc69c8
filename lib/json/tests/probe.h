// A test record that exercises every reader: required and defaulted fields, an optional text, a
// list and an enumeration, laid out like the release records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltro/json/json.h"

namespace veltro::json::testing {

// Declaration order fixes each value's index, and kColors must list the names in the same order:
// the tests expect the third name, "blue", to yield Color::blue.
enum class Color : std::uint8_t { red, green, blue };
inline constexpr std::string_view kColors[] = {"red", "green", "blue"};

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::uint8_t small = 100;
  std::optional<std::string> note;
  std::vector<std::uint64_t> list;
  Color color = Color::red;
};

// Entries follow the indices read_probe switches on. A second argument of false marks a field that
// may be left out, leaving the member's default; the tests report a missing name or count but
// accept documents without small, note or color.
inline constexpr Field kProbeFields[] = {{"name"},        {"count"}, {"small", false},
                                         {"note", false}, {"list"},  {"color", false}};
// The first text names the record in type faults. The second names it in length faults of the
// array form, as in "invalid length 0, expected struct Probe with 6 elements".
inline constexpr Record kProbe{"struct Probe", "struct Probe with 6 elements", kProbeFields};

// read_record calls the callback with a field index, and the callback reads that field's value
// straight into the matching member of p; members never visited keep the defaults from Probe.
inline FaultOr<Probe> read_probe(Cursor& c) {
  Probe p;
  auto fields = [&](Cursor& in, std::size_t field) -> FaultOr<void> {
    switch (field) {
      case 0:
        return into(p.name, in.read_string());
      case 1:
        return into(p.count, in.read_u32());
      case 2:
        return into(p.small, in.read_u8());
      case 3:
        return into(p.note, in.read_optional([](Cursor& e) { return e.read_string(); }));
      case 4:
        return into(p.list, in.read_list([](Cursor& e) { return e.read_u64(); }));
      default:
        // Index 5, color, is the only index left, so default serves it.
        return into(p.color, in.read_enum<Color>(kColors));
    }
  };
  // p is returned only when read_record succeeded; otherwise its fault is passed on unchanged.
  if (auto ok = c.read_record(kProbe, fields); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

}  // namespace veltro::json::testing
