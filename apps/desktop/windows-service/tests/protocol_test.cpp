/*
 * Checks the helper's request parser and response writer against exact texts. Refused requests
 * must produce, byte for byte, the failure line the pipe server sends. Syntax faults carry a line
 * and column; faults in a request's shape carry the message alone. Accepted requests, in object
 * form and in positional array form, must equal the expected HelperRequest values. Responses must
 * be single compact lines with their texts escaped, and a PrivilegeScope has a fixed debug text.
 */
#include "veltro/helper/protocol.h"

#include <gtest/gtest.h>

namespace veltro::helper {
namespace {

// The line the pipe server sends back for a text that does not parse.
std::string refusal_line(std::string_view text) {
  // An accepted text returns the sentinel "(accepted)", so a row that should have been refused
  // fails as a readable string mismatch. The error is only read on the refused branch.
  auto request = parse_request(text);
  if (request) return "(accepted)";
  return serialize_response(Failed{"malformed request: " + request.error()});
}

// The message is pasted in unescaped, so a row whose message holds a quote must already write it
// in its JSON-escaped form (\"), as the string-type rows do.
std::string failed(std::string_view message) {
  return R"({"status":"failed","message":"malformed request: )" + std::string(message) + "\"}";
}

// The tunnel-only scope, in the same member order as tunnel_only below. It is valid, so rows built
// from it fail only in their params.
const std::string kScope = R"({"system_tunnel":true,"kill_switch":false,"system_dns":false})";
// The same values as the TunnelParams built in AcceptedForms, with search_domains and
// excluded_routes left empty.
const std::string kParams =
    R"({"session_token":"t","assigned_ip":"10.8.0.2","gateway_ip":"198.51.100.7","prefix_len":24,)"
    R"("mtu":1400,"dns_servers":["10.8.0.1"],"search_domains":[],"routes":["0.0.0.0/0"],)"
    R"("excluded_routes":[]})";

// Wraps the given params members in a start_tunnel request with a valid scope, so any refusal
// comes from the params alone.
std::string start_with(std::string_view params_members) {
  return R"({"op":"start_tunnel","scope":)" + kScope + R"(,"params":{)" +
         std::string(params_members) + "}}";
}

// Every params member except prefix_len and mtu, with no trailing comma, so rows append
// ",\"prefix_len\":…,\"mtu\":…" and vary only those numbers.
constexpr const char* kRest =
    R"("session_token":"t","assigned_ip":"a","gateway_ip":"g","dns_servers":[],)"
    R"("search_domains":[],"routes":[],"excluded_routes":[])";

// The 17-byte prefix is followed by depth opening brackets. For depth 127 the last '[' sits at
// column 17 + 127 = 144, where the recursion-limit refusal is reported; depth 126 is still
// accepted.
std::string nested(int depth) {
  return R"({"op":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A refusal from stage 1 hides any later fault. In the "nope" row, the unknown variant at column
// 12 is reported even though the bytes after it are not valid JSON.
TEST(ParseRequest, RefusalsAreAnsweredWithTheExactLine) {
  struct Row {
    std::string text;
    std::string line;
  };
  // The six op names in the order the parser lists them, which every unknown-variant message ends
  // with.
  const std::string tags =
      "expected one of `ping`, `authorize`, `deauthorize`, `start_tunnel`, `stop_tunnel`, "
      "`query_status`";
  // Array rows are positional: each element stands for a field in declaration order. Their length
  // errors come from a count either below or above the struct's field count.
  const Row rows[] = {
      // Stage 1: positions are the last byte read.
      {R"({"op":"Ping"})", failed("unknown variant `Ping`, " + tags + " at line 1 column 12")},
      {"{}", failed("missing field `op` at line 1 column 2")},
      {"[]", failed("missing field `op` at line 1 column 2")},
      {R"({"id":7})", failed("missing field `op` at line 1 column 8")},
      {R"({"op":"ping","op":"ping"})", failed("duplicate field `op` at line 1 column 17")},
      {R"({"op":"ping"} x)", failed("trailing characters at line 1 column 15")},
      {R"({"op":"ping"}{"op":"ping"})", failed("trailing characters at line 1 column 14")},
      {R"({"op":"nope",]]]"unterminated)",
       failed("unknown variant `nope`, " + tags + " at line 1 column 12")},
      {R"({"op":"ping",})", failed("trailing comma at line 1 column 14")},
      {R"("ping")",
       failed(R"(invalid type: string \"ping\", expected internally tagged enum HelperRequest at )"
              "line 1 column 6")},
      {"42", failed("invalid type: integer `42`, expected internally tagged enum HelperRequest at "
                    "line 1 column 2")},
      {R"({"op":1})",
       failed("invalid type: integer `1`, expected variant identifier at line 1 column 7")},
      {R"({"op":{"ping":null}})",
       failed("invalid type: map, expected variant identifier at line 1 column 6")},
      {R"([true])", failed("invalid type: boolean `true`, expected variant identifier at line 1 "
                           "column 5")},
      {R"({"op":"ping")", failed("EOF while parsing an object at line 1 column 12")},
      {R"({"op":)", failed("EOF while parsing a value at line 1 column 6")},
      {R"({"op"})", failed("expected `:` at line 1 column 6")},
      {R"({"op":"ping","x":[1 2]})", failed("expected `,` or `]` at line 1 column 21")},
      {R"({"op":"ping","x":tru})", failed("expected ident at line 1 column 21")},
      {R"({"op":"ping","é":1,})", failed("trailing comma at line 1 column 21")},
      {nested(127), failed("recursion limit exceeded at line 1 column 144")},
      // Stage 2: the message alone.
      {R"({"op":"authorize"})", failed("missing field `scope`")},
      {R"(["ping",1])", failed("invalid length 1, expected 0 elements in sequence")},
      {R"(["authorize"])",
       failed("invalid length 0, expected struct variant HelperRequest::Authorize with 1 element")},
      {R"(["deauthorize"])",
       failed("invalid length 0, expected struct variant HelperRequest::Deauthorize with 1 "
              "element")},
      {R"(["start_tunnel",)" + kParams + "]",
       failed("invalid length 1, expected struct variant HelperRequest::StartTunnel with 2 "
              "elements")},
      {R"(["authorize",[true,false,false],1])",
       failed("invalid length 2, expected 1 element in sequence")},
      {R"(["start_tunnel",)" + kParams + "," + kScope + ",0]",
       failed("invalid length 3, expected 2 elements in sequence")},
      {R"(["authorize",[1,false,false],1])",
       failed("invalid type: integer `1`, expected a boolean")},
      {R"(["authorize",[true,false]])",
       failed("invalid length 2, expected struct PrivilegeScope with 3 elements")},
      {R"(["authorize",[true,false,false,true]])",
       failed("invalid length 4, expected 3 elements in sequence")},
      {R"({"op":"authorize","scope":"x"})",
       failed(R"(invalid type: string \"x\", expected struct PrivilegeScope)")},
      {R"(["start_tunnel",)" + kScope + "," + kParams + "]",
       failed("missing field `session_token`")},
      {R"({"op":"authorize","scope":{"system_tunnel":true,"system_dns":false}})",
       failed("missing field `kill_switch`")},
      {R"({"op":"authorize","scope":{"system_tunnel":1,"kill_switch":true,"system_dns":true}})",
       failed("invalid type: integer `1`, expected a boolean")},
      {R"({"op":"authorize","scope":{"system_tunnel":true,"kill_switch":true,"kill_switch":true}})",
       failed("duplicate field `kill_switch`")},
      {R"({"op":"start_tunnel"})", failed("missing field `params`")},
      {R"({"op":"start_tunnel","params":{}})", failed("missing field `session_token`")},
      {start_with(R"("session_token":"t","assigned_ip":"a","gateway_ip":"g","prefix_len":1,)"
                  R"("mtu":1,"dns_servers":[],"search_domains":[],"routes":[])"),
       failed("missing field `excluded_routes`")},
      {start_with(std::string(kRest) + R"(,"prefix_len":256,"mtu":1)"),
       failed("invalid value: integer `256`, expected u8")},
      {start_with(std::string(kRest) + R"(,"prefix_len":-1,"mtu":1)"),
       failed("invalid value: integer `-1`, expected u8")},
      {start_with(std::string(kRest) + R"(,"prefix_len":24.0,"mtu":1)"),
       failed("invalid type: floating point `24.0`, expected u8")},
      {start_with(std::string(kRest) + R"(,"prefix_len":-0,"mtu":1)"),
       failed("invalid type: floating point `-0.0`, expected u8")},
      {start_with(std::string(kRest) + R"(,"prefix_len":1,"mtu":65536)"),
       failed("invalid value: integer `65536`, expected u16")},
      {start_with(R"("session_token":"t","assigned_ip":"a","gateway_ip":"g","prefix_len":1,)"
                  R"("mtu":1,"dns_servers":[],"search_domains":[],"routes":null,)"
                  R"("excluded_routes":[])"),
       failed("invalid type: null, expected a sequence")},
      {start_with(R"("session_token":"t","assigned_ip":"a","gateway_ip":"g","prefix_len":1,)"
                  R"("mtu":1,"dns_servers":["1.1.1.1",7],"search_domains":[],"routes":[],)"
                  R"("excluded_routes":[])"),
       failed("invalid type: integer `7`, expected a string")},
      {start_with(R"("session_token":5)"), failed("invalid type: integer `5`, expected a string")},
  };
  // Streaming the text names the failing input, since every row shares one assertion.
  for (const auto& row : rows) EXPECT_EQ(refusal_line(row.text), row.line) << row.text;
}

TEST(ParseRequest, AcceptedForms) {
  TunnelParams params;
  params.session_token = SessionToken("t");
  params.assigned_ip = "10.8.0.2";
  params.gateway_ip = "198.51.100.7";
  params.prefix_len = 24;
  params.mtu = 1400;
  params.dns_servers = {"10.8.0.1"};
  params.routes = {"0.0.0.0/0"};
  // The u8 and u16 maxima, one below the values 256 and 65536 that the refusal test rejects.
  TunnelParams bounds = params;
  bounds.prefix_len = 255;
  bounds.mtu = 65535;
  // The members are system_tunnel, kill_switch and system_dns, in that order. The Deauthorize row
  // gives them out of order with an extra member and still yields {false, false, true}.
  const PrivilegeScope tunnel_only{true, false, false};
  struct Row {
    std::string text;
    HelperRequest expected;
  };
  const Row rows[] = {
      {R"({"op":"ping"})", Ping{}},
      {R"({"id":1,"op":"ping","extra":{"deep":[1,2,{"x":null}]}})", Ping{}},
      {R"({"op":"\u0070i\u006eg"})", Ping{}},
      {R"(["ping"])", Ping{}},
      {R"({"op":"stop_tunnel","op2":"whatever"})", StopTunnel{}},
      {R"({"op":"query_status","scope":7})", QueryStatus{}},
      {R"({"scope":)" + kScope + R"(,"op":"authorize"})", Authorize{tunnel_only}},
      {R"({"op":"deauthorize","scope":{"system_dns":true,"x":1,"kill_switch":false,)"
       R"("system_tunnel":false}})",
       Deauthorize{{false, false, true}}},
      {R"(["authorize",[true,false,false]])", Authorize{tunnel_only}},
      {R"({"op":"start_tunnel","params":)" + kParams + R"(,"scope":)" + kScope + "}",
       StartTunnel{params, tunnel_only}},
      {R"(["start_tunnel",["t","10.8.0.2","198.51.100.7",24,1400,["10.8.0.1"],[],)"
       R"(["0.0.0.0/0"],[]],[true,false,false]])",
       StartTunnel{params, tunnel_only}},
      {R"({"op":"start_tunnel","scope":)" + kScope +
           R"(,"params":{"session_token":"t","assigned_ip":"10.8.0.2",)"
           R"("gateway_ip":"198.51.100.7","prefix_len":255,"mtu":65535,"dns_servers":["10.8.0.1"],)"
           R"("search_domains":[],"routes":["0.0.0.0/0"],"excluded_routes":[],"unknown":{}}})",
       StartTunnel{bounds, tunnel_only}},
      {nested(126), Ping{}},
  };
  for (const auto& row : rows) {
    auto request = parse_request(row.text);
    // ASSERT ends the test at the first refusal and prints the parser's message. Without it, the
    // dereference on the next line would read an empty result.
    ASSERT_TRUE(request.has_value()) << row.text << "\n" << request.error();
    EXPECT_TRUE(*request == row.expected) << row.text;
  }
}

TEST(SerializeResponse, CompactLinesWithEscapedTexts) {
  struct Row {
    HelperResponse response;
    std::string line;
  };
  const Row rows[] = {
      {Pong{"0.1.0"}, R"({"status":"pong","helper_version":"0.1.0"})"},
      {Ok{{true, true, false}},
       R"({"status":"ok","applied":{"system_tunnel":true,"kill_switch":true,"system_dns":false}})"},
      {Unauthorized{{false, true, false}},
       R"({"status":"unauthorized","missing":{"system_tunnel":false,"kill_switch":true,)"
       R"("system_dns":false}})"},
      {Failed{"say \"hi\"\nback\\slash\t\x01 é"},
       R"({"status":"failed","message":"say \"hi\"\nback\\slash\t\u0001 é"})"},
  };
  for (const auto& row : rows) {
    auto line = serialize_response(row.response);
    EXPECT_EQ(line, row.line);
    // The line feed inside the Failed message appears only escaped, so each response stays one
    // line on the pipe.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// Members are printed by name in declaration order with their boolean values.
TEST(PrivilegeScopeText, DebugForm) {
  EXPECT_EQ(debug_string({true, false, true}),
            "PrivilegeScope { system_tunnel: true, kill_switch: false, system_dns: true }");
}

}  // namespace
}  // namespace veltro::helper
