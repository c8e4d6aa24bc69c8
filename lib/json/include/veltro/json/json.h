// Our JSON reader and writer, shared by every program of the system.
//
// A record reader names its keys once, in declaration order, and reads each field in place. The
// cursor handles both forms of a record: an object (keys matched byte for byte; unknown keys are
// skipped with their values, however deep; a record key given twice fails with
// "duplicate field `k`" before its second value is read; after the closing brace the first
// absent required key, in declaration order, fails with "missing field `k`") and an array of the
// field values in declaration order (a missing required field fails with
// "invalid length {position}, expected {count_text}"; fields with `required = false` keep the
// default the record was built with).
//
//   enum class Channel : std::uint8_t { stable, beta, canary };
//   constexpr std::string_view kChannelNames[] = {"stable", "beta", "canary"};
//
//   struct Release { Version version; Channel channel{}; std::uint8_t rollout = 100; };
//   constexpr json::Field kReleaseFields[] = {
//       {"version"}, {"channel"}, {"rollout", /*required=*/false}};
//   constexpr json::Record kRelease{"struct Release", "struct Release with 3 elements",
//                                   kReleaseFields};
//
//   json::FaultOr<Release> read_release(json::Cursor& c) {
//     Release r;  // defaults in place
//     auto ok = c.read_record(kRelease, [&](json::Cursor& in, std::size_t field) {
//       switch (field) {
//         case 0: return json::into(r.version, read_version(in));
//         case 1: return json::into(r.channel, in.read_enum<Channel>(kChannelNames));
//         default: return json::into(r.rollout, in.read_u8());
//       }
//     });
//     if (!ok) return std::unexpected(std::move(ok.error()));
//     return r;
//   }
//
//   // A whole text; the position of a failure is rendered by the caller's rule:
//   std::expected<Release, json::ReaderError> r =
//       json::read_document(text, read_release, json::Policy::kNextByte);
//   r.error().display();  // "missing field `channel` at line 1 column 42"
//
// Enumerations by name: `read_enum<E>(names)` takes a string equal to one of the names or an
// object {"name": null}; other texts fail with "unknown variant `x`, expected one of `a`, `b`,
// `c`". Lists: `c.read_list([](json::Cursor& c) { return c.read_string(); })`. Optional values:
// `c.read_optional(...)` gives nothing for null.
//
// Readers with rules of their own walk the containers themselves; the cursor keeps the texts and
// the positions of brackets, commas and colons:
//
//   auto object = c.begin_object();                  // takes a unit of the nesting budget
//   while (true) {
//     auto key = c.next_key(*object);                // nothing once "}" closed the object
//     if (!key) return std::unexpected(key.error());
//     if (!*key) break;
//     if (**key == "op" && seen_op) return std::unexpected(c.duplicate_field("op"));
//     if (auto colon = c.expect_colon(); !colon) ...
//     auto value = c.read_value();                   // or read_string(), skip_value(), ...
//   }
//   return std::unexpected(c.after(json::msg::missing_field("op")));
//   // c.invalid_type("variant identifier") describes the value at the cursor for a type error.
//
// Readers of an already parsed value (from_value.h) follow the same scheme with a callback
// `(const json::Value&, std::size_t field) -> Result<void>` and `json::record_from`; their
// failures carry the message only. `json::parse_value` reads a whole text into a Value (at most
// 127 arrays and objects open at once; repeated keys kept in document order) and
// `json::sorted_unique` gives the view of a program that keeps each key once (sorted by key
// bytes, last value wins).
//
// Fault positions: a Fault keeps the byte index it is about and what kind of byte that is
// (fault.h). Policy::kNextByte places the column of a fault about a whole value on the first byte
// after it (the release manifest); Policy::kLastRead on the last byte read (the helper's request
// lines). Syntax faults sit on the offending byte under both.
//
// Writing: json::Writer (writer.h) writes compact JSON with the short escapes and raw UTF-8.
#pragma once

#include "veltro/json/cursor.h"
#include "veltro/json/fault.h"
#include "veltro/json/from_value.h"
#include "veltro/json/value.h"
#include "veltro/json/writer.h"
