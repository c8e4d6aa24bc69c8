// Reading a request line in two stages: the first reads the whole text and finds the tag, keeping
// every other value; the second builds the chosen request from the kept values. Faults of the
// first stage carry a position (the last byte read), faults of the second the message alone.
#include <array>
#include <optional>

#include "veltro/base/secret.h"
#include "veltro/helper/protocol.h"
#include "veltro/json/json.h"

namespace veltro::helper {
namespace {

// The order must match kTags, since read_tag casts a kTags index straight to Tag.
enum class Tag { ping, authorize, deauthorize, start_tunnel, stop_tunnel, query_status };
constexpr std::string_view kTags[] = {"ping",         "authorize",   "deauthorize",
                                      "start_tunnel", "stop_tunnel", "query_status"};

// Wipes the texts of a read value, keys included: a request's values may hold the session token.
void wipe_strings(json::Value& value) {
  // Zeroes the whole capacity, not just the size, so bytes past the end of the current text and a
  // short string stored inside the object are cleared too.
  auto wipe = [](std::string& text) {
    if (text.capacity() > 0) secure_zero(text.data(), text.capacity());
    text.clear();
  };
  if (value.is_string()) {
    wipe(value.as_string());
  } else if (value.is_array()) {
    for (auto& item : value.as_array()) wipe_strings(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.as_object()) {
      wipe(key);
      wipe_strings(item);
    }
  }
}

// What the first stage keeps: the tag and the other members (object form) or the other elements
// (array form), in document order; wiped when the reader is done with it.
struct Kept {
  // The default tag is overwritten before read_kept returns a Kept.
  Tag tag = Tag::ping;
  json::Value rest;
  Kept() = default;
  Kept(Kept&&) = default;
  Kept& operator=(Kept&&) = default;
  // Runs for every Kept, including moved-from ones and those dropped on a fault, so kept texts
  // never outlive the reader.
  ~Kept() { wipe_strings(rest); }
};

json::FaultOr<Tag> read_tag(json::Cursor& c) {
  auto next = c.peek();
  // At end of input the fault position is the length of the text.
  if (!next)
    return std::unexpected(json::Fault::byte(std::string(json::msg::kEofValue), c.text().size()));
  if (*next != '"') return std::unexpected(c.invalid_type("variant identifier"));
  auto text = c.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  // Linear search over the six names; the index i becomes the Tag.
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (kTags[i] == *text) return static_cast<Tag>(i);
  }
  // The fault lists every accepted name, and its position is just after the unknown string.
  return std::unexpected(c.after(json::msg::unknown_variant(*text, kTags)));
}

json::FaultOr<Kept> read_kept(json::Cursor& c) {
  auto next = c.peek();
  if (!next)
    return std::unexpected(json::Fault::byte(std::string(json::msg::kEofValue), c.text().size()));
  Kept kept;
  // In the object form, "op" may come anywhere among the members, e.g.
  // {"scope":{...},"op":"authorize"}; every other member is kept in document order, and a second
  // "op" is a fault.
  if (*next == '{') {
    auto object = c.begin_object();
    if (!object) return std::unexpected(std::move(object.error()));
    std::optional<Tag> tag;
    json::Object members;
    for (;;) {
      auto key = c.next_key(*object);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == "op") {
        if (tag) return std::unexpected(c.duplicate_field("op"));
        if (auto colon = c.expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
        // The tag goes through read_tag rather than read_value, so it is checked against kTags as
        // soon as it is read.
        auto t = read_tag(c);
        if (!t) return std::unexpected(std::move(t.error()));  // an unknown tag ends the reading
        tag = *t;
        continue;
      }
      if (auto colon = c.expect_colon(); !colon) return std::unexpected(std::move(colon.error()));
      auto value = c.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      members.emplace_back(std::move(**key), std::move(*value));
    }
    // An object with no "op" fails only after the whole object has been read.
    if (!tag) return std::unexpected(c.after(json::msg::missing_field("op")));
    kept.tag = *tag;
    kept.rest = json::Value::object(std::move(members));
    return kept;
  }
  // In the array form, the first element is the tag and the rest are kept in order, e.g.
  // ["authorize", {...}] keeps one element; an empty array fails as missing "op".
  if (*next == '[') {
    auto array = c.begin_array();
    if (!array) return std::unexpected(std::move(array.error()));
    auto more = c.next_element(*array);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(c.after(json::msg::missing_field("op")));
    auto tag = read_tag(c);
    if (!tag) return std::unexpected(std::move(tag.error()));
    kept.tag = *tag;
    json::Array elements;
    for (;;) {
      auto another = c.next_element(*array);
      if (!another) return std::unexpected(std::move(another.error()));
      if (!*another) break;
      auto value = c.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      elements.push_back(std::move(*value));
    }
    kept.rest = json::Value::array(std::move(elements));
    return kept;
  }
  // Any other value, a string or a number for instance, is rejected here.
  return std::unexpected(c.invalid_type("internally tagged enum HelperRequest"));
}

// ---- Stage 2.

template <typename T>
Result<void> store(T& slot, Result<T>&& read) {
  // Moves a successful read into its slot or passes the read's error on unchanged, leaving the
  // slot as it was.
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

constexpr json::Field kScopeFields[] = {{"system_tunnel"}, {"kill_switch"}, {"system_dns"}};
constexpr json::Record kScopeRecord{"struct PrivilegeScope",
                                    "struct PrivilegeScope with 3 elements", kScopeFields};

Result<PrivilegeScope> scope_from(const json::Value& value) {
  PrivilegeScope scope;
  auto fields = [&](const json::Value& v, std::size_t field) -> Result<void> {
    // The slot order matches kScopeFields: field index 0 is system_tunnel, 1 is kill_switch and 2
    // is system_dns.
    bool* slots[] = {&scope.system_tunnel, &scope.kill_switch, &scope.system_dns};
    return store(*slots[field], json::bool_from(v));
  };
  if (auto ok = json::record_from(value, kScopeRecord, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return scope;
}

Result<std::vector<std::string>> texts_from(const json::Value& value) {
  return json::list_from(value, [](const json::Value& v) { return json::string_from(v); });
}

constexpr json::Field kParamsFields[] = {{"session_token"},  {"assigned_ip"}, {"gateway_ip"},
                                         {"prefix_len"},     {"mtu"},         {"dns_servers"},
                                         {"search_domains"}, {"routes"},      {"excluded_routes"}};
constexpr json::Record kParamsRecord{"struct TunnelParams", "struct TunnelParams with 9 elements",
                                     kParamsFields};

Result<TunnelParams> params_from(const json::Value& value) {
  TunnelParams p;
  auto fields = [&](const json::Value& v, std::size_t field) -> Result<void> {
    // Case numbers are indexes into kParamsFields and must stay in that order; default takes index
    // 8, excluded_routes.
    switch (field) {
      case 0: {
        auto token = json::string_from(v);
        if (!token) return std::unexpected(std::move(token.error()));
        // The token is copied into SessionToken first; only then is the temporary string wiped.
        p.session_token = SessionToken(*token);
        secure_zero(token->data(), token->capacity());  // the copy, short tokens included
        return {};
      }
      case 1:
        return store(p.assigned_ip, json::string_from(v));
      case 2:
        return store(p.gateway_ip, json::string_from(v));
      case 3:
        // prefix_len goes through u8_from and mtu through u16_from, so values outside those ranges
        // fail there.
        return store(p.prefix_len, json::u8_from(v));
      case 4:
        return store(p.mtu, json::u16_from(v));
      case 5:
        return store(p.dns_servers, texts_from(v));
      case 6:
        return store(p.search_domains, texts_from(v));
      case 7:
        return store(p.routes, texts_from(v));
      default:
        return store(p.excluded_routes, texts_from(v));
    }
  };
  if (auto ok = json::record_from(value, kParamsRecord, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return p;
}

constexpr json::Field kScopeOnly[] = {{"scope"}};
constexpr json::Record kAuthorizeRecord{"struct variant HelperRequest::Authorize",
                                        "struct variant HelperRequest::Authorize with 1 element",
                                        kScopeOnly};
constexpr json::Record kDeauthorizeRecord{
    "struct variant HelperRequest::Deauthorize",
    "struct variant HelperRequest::Deauthorize with 1 element", kScopeOnly};
constexpr json::Field kStartFields[] = {{"params"}, {"scope"}};
constexpr json::Record kStartRecord{"struct variant HelperRequest::StartTunnel",
                                    "struct variant HelperRequest::StartTunnel with 2 elements",
                                    kStartFields};

Result<PrivilegeScope> scope_variant(const json::Value& rest, const json::Record& record) {
  PrivilegeScope scope;
  // The field index is ignored because both records passed here have the single field "scope".
  auto fields = [&](const json::Value& v, std::size_t) { return store(scope, scope_from(v)); };
  if (auto ok = json::record_from(rest, record, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return scope;
}

// Works only from the kept values, so its faults carry the message alone, with no position.
Result<HelperRequest> build(const Kept& kept) {
  switch (kept.tag) {
    case Tag::authorize:
    case Tag::deauthorize: {
      // Authorize and Deauthorize share one reading and differ only in the record, which names the
      // variant in faults, and in the returned type.
      const bool grant = kept.tag == Tag::authorize;
      auto scope = scope_variant(kept.rest, grant ? kAuthorizeRecord : kDeauthorizeRecord);
      if (!scope) return std::unexpected(std::move(scope.error()));
      if (grant) return Authorize{*scope};
      return Deauthorize{*scope};
    }
    case Tag::start_tunnel: {
      StartTunnel start;
      // Index 0 is "params" and 1 is "scope", following kStartFields.
      auto fields = [&](const json::Value& v, std::size_t field) -> Result<void> {
        if (field == 0) return store(start.params, params_from(v));
        return store(start.scope, scope_from(v));
      };
      if (auto ok = json::record_from(kept.rest, kStartRecord, fields); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return start;
    }
    default:
      break;
  }
  // Alternatives without fields: the object form ignores every member, the array form allows none.
  if (kept.rest.is_array() && !kept.rest.as_array().empty()) {
    return std::unexpected(Error(json::msg::invalid_length(kept.rest.as_array().size(),
                                                           json::msg::elements_in_sequence(0))));
  }
  // Only ping, stop_tunnel and query_status reach this switch, since the other tags returned
  // above, so the default is query_status.
  switch (kept.tag) {
    case Tag::ping:
      return Ping{};
    case Tag::stop_tunnel:
      return StopTunnel{};
    default:
      return QueryStatus{};
  }
}

void write_scope(json::Writer& w, const PrivilegeScope& scope) {
  // All three members are always written, in this fixed order.
  w.begin_object()
      .key("system_tunnel")
      .boolean(scope.system_tunnel)
      .key("kill_switch")
      .boolean(scope.kill_switch)
      .key("system_dns")
      .boolean(scope.system_dns)
      .end_object();
}

}  // namespace

std::expected<HelperRequest, std::string> parse_request(std::string_view text) {
  json::Cursor cursor(text);
  auto kept = json::read_whole(cursor, read_kept);
  // A first-stage fault is rendered against the text with the last-read position policy, so the
  // message carries a location.
  if (!kept) return std::unexpected(kept.error().render(text, json::Policy::kLastRead).display());
  auto request = build(*kept);
  // A second-stage error has no position and gives only its message.
  if (!request) return std::unexpected(request.error().message());
  // kept is destroyed on return, which wipes the kept texts after the request has been built from
  // them.
  return std::move(*request);
}

std::string serialize_response(const HelperResponse& response) {
  // One outer object holds the "status" member followed by the fields of the chosen alternative,
  // e.g. {"status":"ok","applied":{"system_tunnel":true,...}}.
  json::Writer w;
  w.begin_object();
  // std::visit needs an overload for each HelperResponse alternative, so a new alternative will
  // not compile until one is added here.
  struct Visitor {
    json::Writer& w;
    void operator()(const Pong& r) {
      w.key("status").string("pong").key("helper_version").string(r.helper_version);
    }
    void operator()(const Ok& r) {
      w.key("status").string("ok").key("applied");
      write_scope(w, r.applied);
    }
    void operator()(const Unauthorized& r) {
      w.key("status").string("unauthorized").key("missing");
      write_scope(w, r.missing);
    }
    void operator()(const Failed& r) {
      w.key("status").string("failed").key("message").string(r.message);
    }
  };
  std::visit(Visitor{w}, response);
  w.end_object();
  return w.take();
}

}  // namespace veltro::helper
