// The helper's request reader over arbitrary bytes: the one outside input of a program that runs
// with the system's rights. Besides the sanitizers it checks what the JSON reader's target checks:
// a refusal that names a position names one inside the text, and reading touches nothing (the
// text is unchanged and a second reading gives the same answer). An accepted request, written
// out again in the object form, reads back as the same request.
// Built as a libFuzzer target (fuzz/smoke.sh) and as a replay program for CTest that runs the seeds
// and deterministic mutations of them.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_target.h"
#include "veltro/helper/protocol.h"
#include "veltro/json/writer.h"

namespace veltro::fuzz {

namespace {

constexpr std::string_view kScope =
    R"({"system_tunnel":true,"kill_switch":false,"system_dns":true})";

}  // namespace

std::vector<Bytes> seeds() {
  const std::string params =
      R"({"session_token":"t","assigned_ip":"10.8.0.2","gateway_ip":"203.0.113.7",)"
      R"("prefix_len":24,"mtu":1380,"dns_servers":["10.8.0.1"],"search_domains":["corp"],)"
      R"("routes":["0.0.0.0/0"],"excluded_routes":["192.168.0.0/16"]})";
  return {
      text_bytes(R"({"op":"ping"})"),
      text_bytes(R"(["query_status"])"),
      text_bytes(std::string(R"({"op":"authorize","scope":)") + std::string(kScope) + "}"),
      text_bytes(R"(["deauthorize",[false,true,false]])"),
      text_bytes(R"({"op":"start_tunnel","params":)" + params + R"(,"scope":)" +
                 std::string(kScope) + "}"),
      text_bytes(R"(["start_tunnel",["t","fd00::2","fd00::1",64,1280,[],[],["::/0"],[]],)"
                 R"([true,true,true]])"),
      text_bytes(R"({"op":"stop_tunnel","extra":[1,{"a":null}]})"),
  };
}

}  // namespace veltro::fuzz

namespace {

using namespace veltro::helper;
namespace json = veltro::json;

// " at line L column C" at the end of a message, as the reader renders a position.
std::optional<std::pair<std::size_t, std::size_t>> trailing_position(std::string_view message) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = message.substr(at + kLine.size());
  const std::size_t between = rest.find(kColumn);
  if (between == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, between);
  const std::string_view column = rest.substr(between + kColumn.size());
  std::size_t l = 0;
  std::size_t c = 0;
  const auto lr = std::from_chars(line.data(), line.data() + line.size(), l);
  const auto cr = std::from_chars(column.data(), column.data() + column.size(), c);
  if (lr.ec != std::errc{} || lr.ptr != line.data() + line.size()) return std::nullopt;
  if (cr.ec != std::errc{} || cr.ptr != column.data() + column.size()) return std::nullopt;
  return std::pair{l, c};
}

// Line L column C (both from 1) names a byte of the text; column 0 only on line 1, before any
// byte was read.
bool inside(std::string_view text, std::size_t line, std::size_t column) {
  if (line == 0) return false;
  if (column == 0) return line == 1;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) return false;
    start = newline + 1;
  }
  const std::size_t index = start + column - 1;
  if (index >= text.size()) return false;
  return text.substr(start, index - start).find('\n') == std::string_view::npos;
}

void write_scope_object(json::Writer& w, const PrivilegeScope& s) {
  w.begin_object()
      .key("system_tunnel")
      .boolean(s.system_tunnel)
      .key("kill_switch")
      .boolean(s.kill_switch)
      .key("system_dns")
      .boolean(s.system_dns)
      .end_object();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// The request in the object form, every field present.
std::string write_request(const HelperRequest& request) {
  json::Writer w;
  w.begin_object();
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Ping>) {
          w.key("op").string("ping");
        } else if constexpr (std::is_same_v<T, Authorize>) {
          w.key("op").string("authorize").key("scope");
          write_scope_object(w, r.scope);
        } else if constexpr (std::is_same_v<T, Deauthorize>) {
          w.key("op").string("deauthorize").key("scope");
          write_scope_object(w, r.scope);
        } else if constexpr (std::is_same_v<T, StartTunnel>) {
          const TunnelParams& p = r.params;
          w.key("op").string("start_tunnel").key("params").begin_object();
          w.key("session_token").string(p.session_token.reveal());
          w.key("assigned_ip").string(p.assigned_ip);
          w.key("gateway_ip").string(p.gateway_ip);
          w.key("prefix_len").number(p.prefix_len);
          w.key("mtu").number(p.mtu);
          w.key("dns_servers");
          write_texts(w, p.dns_servers);
          w.key("search_domains");
          write_texts(w, p.search_domains);
          w.key("routes");
          write_texts(w, p.routes);
          w.key("excluded_routes");
          write_texts(w, p.excluded_routes);
          w.end_object().key("scope");
          write_scope_object(w, r.scope);
        } else if constexpr (std::is_same_v<T, StopTunnel>) {
          w.key("op").string("stop_tunnel");
        } else {
          w.key("op").string("query_status");
        }
      },
      request);
  w.end_object();
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltro;
  using namespace veltro::helper;
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto request = parse_request(text);
  fuzz::require(text == copy, "reading leaves the text as it was");
  const auto again = parse_request(text);
  fuzz::require(request.has_value() == again.has_value(), "a second reading gives the same answer");

  if (!request) {
    fuzz::require(request.error() == again.error(), "a second refusal has the same text");
    fuzz::require(!request.error().empty(), "a refusal says why");
    if (const auto position = trailing_position(request.error())) {
      fuzz::require(inside(text, position->first, position->second),
                    "a refusal's position lies inside the text");
    }
    return 0;
  }
  fuzz::require(*request == *again, "a second reading gives the same request");
  const std::string written = write_request(*request);
  const auto reread = parse_request(written);
  fuzz::require(reread.has_value() && *reread == *request,
                "an accepted request, written out, reads back as itself");
  return 0;
}
