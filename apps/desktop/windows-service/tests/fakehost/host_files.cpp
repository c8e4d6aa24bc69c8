/*
 * Loads, edits and saves the simulated host's state as one JSON object, and keeps an append-only
 * log of invocations as one JSON string per line. read_state builds a HostState from the file,
 * using a default for any missing or mistyped field. The adapter helpers change that state in
 * memory, and write_state writes every field back under the same keys read_state looks up.
 * adapters and adapter_addresses are matched by index, and both adapter helpers depend on that. No
 * function here takes the HostLock, so a read, change and write sequence needs the caller to hold
 * it.
 */
#include "host_files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "veltro/json/json.h"

namespace veltro::fakehost {
namespace {

using json::Value;

// Yields the fallback both when the key is absent and when it holds a non-string, so a malformed
// field reads as missing.
std::string text_of(const Value& object, std::string_view key, std::string fallback = {}) {
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : fallback;
}

// Only integer kinds count; a floating, boolean or string value gives the fallback, as does a
// missing key.
std::int64_t number_of(const Value& object, std::string_view key, std::int64_t fallback = 0) {
  const Value* v = object.find(key);
  if (v == nullptr) return fallback;
  if (v->kind() == Value::Kind::kUnsigned) return static_cast<std::int64_t>(v->as_unsigned());
  if (v->kind() == Value::Kind::kNegative) return v->as_negative();
  return fallback;
}

const json::Array& array_of(const Value& object, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call when the key is
  // missing or not an array.
  static const json::Array kEmpty;
  const Value* v = object.find(key);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

// Reads the whole file as raw bytes; binary mode keeps line endings unchanged on Windows.
Result<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open {}", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

HostState initial_state() {
  HostState s;
  s.routes.push_back({"0.0.0.0", "0.0.0.0", kPhysicalGateway, 25});
  for (const char* name : {"Domain", "Private", "Public"}) {
    s.profiles.push_back({name, "Block", "Allow"});
  }
  return s;
}

// Compares strings exactly, so the same address written differently does not count as held.
bool next_hop_held(const HostState& s, const std::string& next_hop) {
  return next_hop == "0.0.0.0" || next_hop == kPhysicalGateway ||
         std::find(s.adapter_addresses.begin(), s.adapter_addresses.end(), next_hop) !=
             s.adapter_addresses.end();
}

void add_adapter(HostState& s, const std::string& name, const std::string& address) {
  // A new interface starts on DHCP DNS.
  s.adapters.push_back(name);
  // Brings adapter_addresses to one less than adapters before the push, padding with empty strings
  // or dropping extras, so the new address lands at the new adapter's index even if a loaded state
  // had the two lists out of step.
  s.adapter_addresses.resize(s.adapters.size() - 1);
  s.adapter_addresses.push_back(address);
  // Dropping any earlier entry keeps at most one DNS setting per adapter name, even when the same
  // name is added twice.
  std::erase_if(s.dns, [&](const DnsConfig& d) { return d.adapter == name; });
  s.dns.push_back({name, "dhcp", {}});
}

// Removes only the first adapter of that name; a missing name changes nothing.
void remove_adapter(HostState& s, const std::string& name) {
  auto it = std::find(s.adapters.begin(), s.adapters.end(), name);
  if (it == s.adapters.end()) return;
  const auto index = static_cast<std::size_t>(it - s.adapters.begin());
  s.adapters.erase(it);
  // Guards against a state file whose address list is shorter than its adapter list.
  if (index < s.adapter_addresses.size()) {
    const std::string address = s.adapter_addresses[index];
    s.adapter_addresses.erase(s.adapter_addresses.begin() + static_cast<std::ptrdiff_t>(index));
    // The system drops the routes whose next hop only this adapter held.
    if (!address.empty() && !next_hop_held(s, address)) {
      std::erase_if(s.routes, [&](const Route& r) { return r.gateway == address; });
    }
  }
  // Duplicate names are possible, so DNS goes only when no adapter of this name is left.
  if (std::find(s.adapters.begin(), s.adapters.end(), name) == s.adapters.end()) {
    std::erase_if(s.dns, [&](const DnsConfig& d) { return d.adapter == name; });
  }
}

std::filesystem::path state_path(const std::filesystem::path& dir) {
  return dir / "host-state.json";
}
std::filesystem::path log_path(const std::filesystem::path& dir) {
  return dir / "host-log.jsonl";
}
std::filesystem::path lock_path(const std::filesystem::path& dir) {
  return dir / "host.lock";
}

// A missing file fails through slurp. Keys absent from an existing object leave their vectors
// empty and counters zero, rather than falling back to initial_state.
Result<HostState> read_state(const std::filesystem::path& dir) {
  auto text = slurp(state_path(dir));
  if (!text) return std::unexpected(text.error());
  auto root = json::parse_value(*text);
  if (!root || !root->is_object()) return fail("state file is not a JSON object");
  HostState s;
  for (const auto& a : array_of(*root, "adapters")) {
    if (a.is_string()) s.adapters.push_back(a.as_string());
  }
  for (const auto& a : array_of(*root, "adapter_addresses")) {
    if (a.is_string()) s.adapter_addresses.push_back(a.as_string());
  }
  // A route entry that is not an object still produces a Route, with empty strings and metric 0.
  for (const auto& r : array_of(*root, "routes")) {
    s.routes.push_back({text_of(r, "destination"), text_of(r, "mask"), text_of(r, "gateway"),
                        static_cast<std::uint32_t>(number_of(r, "metric"))});
  }
  for (const auto& p : array_of(*root, "profiles")) {
    s.profiles.push_back({text_of(p, "name"), text_of(p, "inbound"), text_of(p, "outbound")});
  }
  for (const auto& r : array_of(*root, "rules")) {
    s.rules.push_back({text_of(r, "name"), text_of(r, "direction"), text_of(r, "action"),
                       text_of(r, "protocol"), text_of(r, "remote_address"),
                       text_of(r, "remote_port"), text_of(r, "interface_alias")});
  }
  for (const auto& d : array_of(*root, "dns")) {
    DnsConfig c{text_of(d, "adapter"), text_of(d, "source"), {}};
    for (const auto& server : array_of(d, "servers")) {
      if (server.is_string()) c.servers.push_back(server.as_string());
    }
    s.dns.push_back(std::move(c));
  }
  // A missing flush_count reads as 0.
  s.flush_count = static_cast<int>(number_of(*root, "flush_count"));
  // times and exit_code default to 1 here, matching the Fault defaults. A missing standard_error,
  // however, becomes an empty string, not the struct's default message.
  for (const auto& f : array_of(*root, "faults")) {
    s.faults.push_back({text_of(f, "command"), static_cast<int>(number_of(f, "times", 1)),
                        static_cast<int>(number_of(f, "exit_code", 1)),
                        text_of(f, "standard_error")});
  }
  return s;
}

// Writes the same keys, in the same nesting, that read_state looks up, so a write followed by a
// read returns an equal state.
Result<void> write_state(const std::filesystem::path& dir, const HostState& s) {
  json::Writer w;
  w.begin_object().key("adapters").begin_array();
  for (const auto& a : s.adapters) w.string(a);
  w.end_array().key("adapter_addresses").begin_array();
  for (const auto& a : s.adapter_addresses) w.string(a);
  w.end_array().key("routes").begin_array();
  for (const auto& r : s.routes) {
    w.begin_object()
        .key("destination")
        .string(r.destination)
        .key("mask")
        .string(r.mask)
        .key("gateway")
        .string(r.gateway)
        .key("metric")
        .number(std::uint64_t{r.metric})
        .end_object();
  }
  w.end_array().key("profiles").begin_array();
  for (const auto& p : s.profiles) {
    w.begin_object()
        .key("name")
        .string(p.name)
        .key("inbound")
        .string(p.inbound)
        .key("outbound")
        .string(p.outbound)
        .end_object();
  }
  w.end_array().key("rules").begin_array();
  for (const auto& r : s.rules) {
    w.begin_object()
        .key("name")
        .string(r.name)
        .key("direction")
        .string(r.direction)
        .key("action")
        .string(r.action)
        .key("protocol")
        .string(r.protocol)
        .key("remote_address")
        .string(r.remote_address)
        .key("remote_port")
        .string(r.remote_port)
        .key("interface_alias")
        .string(r.interface_alias)
        .end_object();
  }
  w.end_array().key("dns").begin_array();
  for (const auto& d : s.dns) {
    w.begin_object().key("adapter").string(d.adapter).key("source").string(d.source);
    w.key("servers").begin_array();
    for (const auto& server : d.servers) w.string(server);
    w.end_array().end_object();
  }
  w.end_array().key("flush_count").number(std::int64_t{s.flush_count});
  w.key("faults").begin_array();
  for (const auto& f : s.faults) {
    w.begin_object()
        .key("command")
        .string(f.command)
        .key("times")
        .number(std::int64_t{f.times})
        .key("exit_code")
        .number(std::int64_t{f.exit_code})
        .key("standard_error")
        .string(f.standard_error)
        .end_object();
  }
  w.end_array().end_object();

  // Written aside and renamed over the old file, so a reader never sees half a state.
  auto temporary = state_path(dir);
  // The temporary file sits next to the state file in the same directory, so the rename stays on
  // one filesystem.
  temporary += ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << w.text() << '\n';
    if (!out) return fail("cannot write {}", temporary.string());
  }
  std::error_code ec;
  // Errors are reported through ec, not thrown, and are turned into a failed Result.
  std::filesystem::rename(temporary, state_path(dir), ec);
  if (ec) return fail("cannot replace the state file: {}", ec.message());
  return {};
}

// Opened in append mode and created if absent. Earlier entries are never rewritten.
Result<void> append_log(const std::filesystem::path& dir, const std::string& entry) {
  std::ofstream out(log_path(dir), std::ios::binary | std::ios::app);
  std::string line;
  // Quoting escapes any newline inside the entry, so each entry stays on one line, which read_log
  // depends on.
  json::append_quoted(line, entry);
  out << line << '\n';
  if (!out) return fail("cannot append to the invocation log");
  return {};
}

Result<std::vector<std::string>> read_log(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  // A missing log file leaves the stream failed, so the loop reads nothing and an empty list is
  // returned, not an error.
  std::ifstream in(log_path(dir), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto value = json::parse_value(line);
    // A single unparsable or non-string line fails the whole read, and the entries already read
    // are discarded.
    if (!value || !value->is_string()) return fail("bad log line: {}", line);
    entries.push_back(value->as_string());
  }
  return entries;
}

}  // namespace veltro::fakehost
