/*
 * Tests the helper's request path from JSON line to JSON reply. decodeRequest turns one line into
 * a Request or an error text. handleCommand answers PING, GET_VERSION and unknown commands itself
 * and passes the three tunnel commands to the Handlers it is given. encodeResponse writes the
 * reply in the chosen platform's dialect. The prepare functions are the first checks on tunnel
 * params: they fill a platform layout, or they return a refusal Response. Platform picks the
 * language of error texts (English for MacOS, Chinese for Windows) and some escaping.
 */
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "protocol.hpp"

namespace tarnik {
namespace {

// Chains decode, dispatch and encode so one string comparison covers the whole path. A line that
// fails to decode yields a prefixed error string instead of a reply. Defaults are MacOS and empty
// Handlers, which is enough for the built-in commands.
std::string answer(std::string_view line, Platform p = Platform::MacOS,
                   const Handlers& handlers = {}) {
  auto req = decodeRequest(line);
  if (!req) return "undecodable: " + req.error;
  return encodeResponse(handleCommand(*req.value, p, handlers), p);
}

// The table pins the envelope rules. Keys match case-insensitively. A repeated key takes the last
// non-null value ("a" then "b" gives "b", "a" then null keeps "a"). Null members count as absent.
// A bare null, even padded with whitespace, is an empty request. Unknown members of any shape are
// skipped. Other top-level types, non-string id or command, trailing text, a second object and
// truncation fail. So does a number that overflows a double, such as 1e400, even inside params.
TEST(DecodeRequest, EnvelopeRules) {
  struct Case {
    const char* line;
    bool ok;
    const char* id;
    const char* command;
    bool hasParams;
  };
  const Case cases[] = {
      {R"({"id":"7","command":"PING"})", true, "7", "PING", false},
      {R"( {"id":"7"} )", true, "7", "", false},
      {"null", true, "", "", false},
      {" \tnull\r", true, "", "", false},
      {R"({"ID":"a","COMMAND":"PING","Params":{}})", true, "a", "PING", true},
      {R"({"iD":"a","CoMmAnD":"PING"})", true, "a", "PING", false},
      {R"({"id":"a","id":"b"})", true, "b", "", false},
      {R"({"id":"a","id":null})", true, "a", "", false},
      {R"({"id":null,"command":null,"params":null})", true, "", "", false},
      {R"({"extra":[1,{"x":2}],"id":"x"})", true, "x", "", false},
      {R"({"params":1e400})", false, "", "", false},
      {R"({"id":7,"command":"PING"})", false, "", "", false},
      {R"({"id":"7","command":{}})", false, "", "", false},
      {R"({"id":true})", false, "", "", false},
      {"[]", false, "", "", false},
      {R"("PING")", false, "", "", false},
      {"12", false, "", "", false},
      {"true", false, "", "", false},
      {"   ", false, "", "", false},
      {R"({"id":"7"} x)", false, "", "", false},
      {R"({"id":"7"}{"id":"8"})", false, "", "", false},
      {R"({"id":"7")", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    // ASSERT rather than EXPECT, so a case that unexpectedly fails never reaches the r.value
    // dereferences below.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.line << " -> " << r.error;
    if (!c.ok) {
      // Every refusal must carry a non-empty reason.
      EXPECT_FALSE(r.error.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(r.value->ID, c.id) << c.line;
    EXPECT_EQ(r.value->Command, c.command) << c.line;
    // A params member counts as present only when it is non-null; an empty object {} counts.
    EXPECT_EQ(r.value->Params.has_value(), c.hasParams) << c.line;
  }
}

// The params are re-encoded in the MacOS dialect and decoded into StartTunParams. The key, spelled
// with a long s and a Kelvin sign, must still land on SocksPort. This shows that key matching
// folds these two characters onto ASCII "s" and "k".
TEST(DecodeRequest, KelvinSignAndLongSFoldOntoAsciiKeys) {
  // "\u212A" is the Kelvin sign, "\u017F" the long s.
  auto r = decodeRequest(R"({"id":"1","command":"x","params":{"\u017Foc\u212A\u017FPort":1080}})");
  ASSERT_TRUE(r);
  macos::StartTunParams rec;
  // decodeRecord returns something falsy on success, hence ASSERT_FALSE.
  ASSERT_FALSE(decodeRecord(json::encode(*r.value->Params, json::Dialect::MacOS), rec));
  EXPECT_EQ(rec.SocksPort, 1080);
}

TEST(HandleCommand, BuiltInsAndRefusals) {
  const std::pair<const char*, const char*> mac[] = {
      {R"({"id":"7","command":"PING"})", R"({"id":"7","success":true,"data":"pong"})"},
      {R"({"id":"7","command":"PING","params":[1,2]})",
       R"({"id":"7","success":true,"data":"pong"})"},
      {R"({"id":"v","command":"GET_VERSION"})",
       R"({"id":"v","success":true,"data":{"version":"1.0.0"}})"},
      {R"({"id":"3","command":"FOO"})",
       R"({"id":"3","success":false,"error":"unknown command: FOO"})"},
      {R"({"id":"3","command":"ping"})",
       R"({"id":"3","success":false,"error":"unknown command: ping"})"},
      {R"({"id":"3","command":"GET_VERSION "})",
       R"({"id":"3","success":false,"error":"unknown command: GET_VERSION "})"},
      {"null", R"({"id":"","success":false,"error":"unknown command: "})"},
      {R"({"id":"<&>","command":"<b>"})",
       R"({"id":"\u003c\u0026\u003e","success":false,"error":"unknown command: \u003cb\u003e"})"},
  };
  for (const auto& [in, want] : mac) EXPECT_EQ(answer(in), want) << in;
  EXPECT_EQ(answer(R"({"id":"3","command":"FOO"})", Platform::Windows),
            R"({"id":"3","success":false,"error":"未知命令: FOO"})");
  EXPECT_EQ(answer("null", Platform::Windows), R"({"id":"","success":false,"error":"未知命令: "})");
}

// Checks that START_TUN, STOP_TUN and ADD_ROUTES call the first, second and third Handlers members
// in that order. The handler's Response is encoded unchanged. Platform does not change the
// routing.
TEST(HandleCommand, TunnelCommandsReachTheirHandlers) {
  std::vector<std::string> seen;
  // Each handler shares seen by reference and keeps its own name copy, recording "name:id" per
  // call.
  auto record = [&](std::string name) {
    return [&seen, name](const Request& r) {
      seen.push_back(name + ":" + r.ID);
      Response out;
      out.ID = r.ID;
      out.Success = true;
      out.Data = integerObject("added", 2);
      return out;
    };
  };
  Handlers h{record("start"), record("stop"), record("add")};
  EXPECT_EQ(answer(R"({"id":"1","command":"START_TUN"})", Platform::MacOS, h),
            R"({"id":"1","success":true,"data":{"added":2}})");
  // The reply is ignored here; only the recorded call order matters.
  answer(R"({"id":"2","command":"STOP_TUN"})", Platform::MacOS, h);
  answer(R"({"id":"3","command":"ADD_ROUTES"})", Platform::Windows, h);
  EXPECT_EQ(seen, (std::vector<std::string>{"start:1", "stop:2", "add:3"}));
}

// A decode failure is a non-fatal test failure. A default Request is returned so the calling test
// can go on.
Request request(std::string_view line) {
  auto r = decodeRequest(line);
  EXPECT_TRUE(r) << line << ": " << r.error;
  return r ? *r.value : Request{};
}

// Error text of the first steps, or "" when they pass.
template <typename Params>
std::string startTun(std::string_view line, Params& out) {
  // A refusal is an optional-like Response. When it is empty the checks passed and out holds the
  // decoded params.
  auto refused = prepareStartTun(request(line), out);
  return refused ? refused->Error : "";
}

// socksPort is read as a double and then made integral. 0 and -0.0 count as missing. 1080.0 and
// 1.08e3 give 1080, and -1 passes unchanged. 9007199254740993 cannot be held exactly and arrives
// as 9007199254740992. 1080.5, 1e20, 1e21 and a string are invalid. Members with the wrong type
// and params that are not objects are invalid. Unknown members and the other layout's members are
// ignored.
TEST(StartTunFirstSteps, RequiredMembersAndNumberRules) {
  const std::string missing =
      "missing required params (tun2socksPath, socksPort, tunDevice, tunIP)";
  const std::string base = R"("tun2socksPath":"/t","tunDevice":"utun9","tunIP":"10.0.0.2")";
  struct Case {
    std::string params;
    std::string error;  // "" to pass, "invalid" for the invalid-parameters prefix
    int64_t port;
  };
  const Case cases[] = {
      {"", missing, 0},
      {R"(,"params":null)", missing, 0},
      {R"(,"params":{})", missing, 0},
      {R"(,"params":{)" + base + R"(,"socksPort":0})", missing, 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1080})", "", 1080},
      {R"(,"params":{)" + base + R"(,"socksPort":1080.0})", "", 1080},
      {R"(,"params":{)" + base + R"(,"socksPort":1.08e3})", "", 1080},
      {R"(,"params":{)" + base + R"(,"socksPort":-1})", "", -1},
      {R"(,"params":{)" + base + R"(,"socksPort":-0.0})", missing, 0},
      {R"(,"params":{)" + base + R"(,"socksPort":9007199254740993})", "", 9007199254740992},
      {R"(,"params":{)" + base + R"(,"socksPort":1080.5})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1e21})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1e20})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":"1080"})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1080,"dnsServers":"8.8.8.8"})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1080,"dnsServers":[1]})", "invalid", 0},
      {R"(,"params":{)" + base + R"(,"socksPort":1080,"tunIP":5})", "invalid", 0},
      {R"(,"params":[1])", "invalid", 0},
      {R"(,"params":"x")", "invalid", 0},
      {R"(,"params":{"TUN2SOCKSPATH":"/t","SocksPort":1080,"TunDevice":"u","TUNIP":"1"})", "",
       1080},
      {R"(,"params":{)" + base + R"(,"socksPort":1080,"electronPID":"not ours"})", "", 1080},
  };
  for (const auto& c : cases) {
    // c.params is either empty or begins with its own comma, so it splices straight after the
    // command member.
    std::string line = R"({"id":"s","command":"START_TUN")" + c.params + "}";
    macos::StartTunParams p;
    std::string got = startTun(line, p);
    if (c.error == "invalid") {
      // rfind at position 0 returning 0 is a prefix test; the detail after the prefix is not
      // pinned.
      EXPECT_EQ(got.rfind("invalid START_TUN params: ", 0), 0u) << line << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << line;
    }
    // The port is compared only for cases expected to pass.
    if (c.error.empty()) {
      EXPECT_EQ(p.SocksPort, c.port) << line;
    }
  }
}

// The same line fills both layouts, but each reads only its own extra members. MacOS reads
// NetworkServiceName, DirectRouteIPs and DNSServers. A null array element becomes "" and a null
// array becomes empty. Windows reads ElectronPID.
TEST(StartTunFirstSteps, LayoutsDifferInTheirLastMember) {
  const std::string line =
      R"({"id":"s","command":"START_TUN","params":{"tun2socksPath":"/t","socksPort":1,)"
      R"("tunDevice":"d","tunIP":"i","networkServiceName":"Wi-Fi","electronPID":4242,)"
      R"("directRouteIPs":["a",null,"b"],"dnsServers":null}})";
  macos::StartTunParams mac;
  ASSERT_EQ(startTun(line, mac), "");
  EXPECT_EQ(mac.NetworkServiceName, "Wi-Fi");
  EXPECT_EQ(mac.DirectRouteIPs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(mac.DNSServers.empty());
  windows::StartTunParams win;
  ASSERT_EQ(startTun(line, win), "");
  EXPECT_EQ(win.ElectronPID, 4242);

  // A wrong type in the other layout's member does not matter.
  const std::string wrongForWindows =
      R"({"command":"START_TUN","params":{"tun2socksPath":"/t","socksPort":1,)"
      R"("tunDevice":"d","tunIP":"i","electronPID":"x"}})";
  // electronPID is not part of the MacOS layout, so its string value is ignored there.
  EXPECT_EQ(startTun(wrongForWindows, mac), "");
  // The Windows layout does read electronPID, so the string value is refused with the Chinese
  // invalid-params prefix.
  EXPECT_EQ(startTun(wrongForWindows, win).rfind("START_TUN 参数无效: ", 0), 0u);
  windows::StartTunParams empty;
  EXPECT_EQ(startTun(R"({"command":"START_TUN"})", empty),
            "缺少必要参数 (tun2socksPath/socksPort/tunDevice/tunIP)");
}

// For STOP_TUN, params that are absent or null pass. An array or string is refused, and the
// refusal echoes the request id.
TEST(StopTunAndAddRoutesFirstSteps, Rules) {
  macos::StopTunParams stop;
  EXPECT_FALSE(prepareStopTun(request(R"({"command":"STOP_TUN"})"), stop));
  EXPECT_FALSE(prepareStopTun(request(R"({"command":"STOP_TUN","params":null})"), stop));
  auto bad = prepareStopTun(request(R"({"id":"9","command":"STOP_TUN","params":[]})"), stop);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->ID, "9");
  EXPECT_EQ(bad->Error.rfind("invalid STOP_TUN params: ", 0), 0u);
  windows::StopTunParams wstop;
  auto wbad = prepareStopTun(request(R"({"command":"STOP_TUN","params":"x"})"), wstop);
  ASSERT_TRUE(wbad);
  EXPECT_EQ(wbad->Error.rfind("STOP_TUN 参数无效: ", 0), 0u);

  // For ADD_ROUTES, an empty ips array or empty gateway counts as missing, like absent params. A
  // string in place of the array is invalid.
  const std::pair<const char*, const char*> add[] = {
      {R"({"command":"ADD_ROUTES","params":{"ips":["1.2.3.4"],"gateway":"g"}})", ""},
      {R"({"command":"ADD_ROUTES","params":{"ips":[],"gateway":"g"}})",
       "missing required params (ips, gateway)"},
      {R"({"command":"ADD_ROUTES","params":{"ips":["1.2.3.4"],"gateway":""}})",
       "missing required params (ips, gateway)"},
      {R"({"command":"ADD_ROUTES"})", "missing required params (ips, gateway)"},
      {R"({"command":"ADD_ROUTES","params":{"ips":"1.2.3.4","gateway":"g"}})",
       "invalid ADD_ROUTES params: "},
  };
  for (const auto& [line, want] : add) {
    AddRoutesParams p;
    auto r = prepareAddRoutes(request(line), Platform::MacOS, p);
    std::string got = r ? r->Error : "";
    // Compares only the first want.size() characters, so invalid-params details can vary. The next
    // check makes "" mean no refusal at all.
    EXPECT_EQ(got.substr(0, std::string_view(want).size()), want) << line;
    EXPECT_EQ(got.empty(), std::string_view(want).empty()) << line;
  }
  AddRoutesParams p;
  auto r = prepareAddRoutes(request(R"({"command":"ADD_ROUTES"})"), Platform::Windows, p);
  ASSERT_TRUE(r);
  // The Windows missing-params text is worded differently, not just translated.
  EXPECT_EQ(r->Error, "缺少 ips 或 gateway 参数");
}

TEST(EncodeResponse, MemberOrderAndOmissions) {
  Response r;
  r.ID = "9";
  r.Success = true;
  EXPECT_EQ(encodeResponse(r, Platform::MacOS), R"({"id":"9","success":true})");
  r.Success = false;
  r.Error = "tab\there\b";
  EXPECT_EQ(encodeResponse(r, Platform::MacOS),
            R"({"id":"9","success":false,"error":"tab\there\b"})");
  EXPECT_EQ(encodeResponse(r, Platform::Windows),
            R"({"id":"9","success":false,"error":"tab\there\u0008"})");
  r.Data = integerObject("tun2socksPid", -12);
  r.Error.clear();
  EXPECT_EQ(encodeResponse(r, Platform::MacOS),
            R"({"id":"9","success":false,"data":{"tun2socksPid":-12}})");
}

}  // namespace
}  // namespace tarnik
