/*
 * Reads a JSON scenario into scripted HTTP answers, WebSocket attempts and DNS records, then plays
 * them back. Parsing is strict: a helper per JSON object checks its keys, converts the values and
 * throws ScenarioError naming the place at fault, so a Scenario is returned only when the whole
 * text was accepted. ScriptedBackend walks through the answers of a route and through the list of
 * attempts with counters that advance as requests arrive, and turns to an optional fallback
 * backend where the script has nothing. Once traffic has ended, the same counters tell
 * report_unused which answers were never reached.
 */
#include "scenario.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace emulator {

namespace {

using Json = nlohmann::json;

// Because this never returns, callers can use it as the last branch without setting a result, as
// base64_of does with its digit and frame_type_of does at its end.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

// Misspelt keys would silently change a test's meaning, so every object is
// checked against the keys it may hold.
void only_keys(const Json& object, const std::string& where, std::set<std::string> allowed) {
  // This also lets the callers use contains() and operator[] on the value afterwards, knowing it
  // is an object.
  if (!object.is_object()) bad(where, "must be an object");
  for (const auto& [key, value] : object.items())
    if (!allowed.contains(key)) bad(where, "unknown key \"" + key + "\"");
}

std::string text_of(const Json& value, const std::string& where) {
  if (!value.is_string()) bad(where, "must be a string");
  return value.get<std::string>();
}

// Both bounds are inclusive. A number written with a fraction, such as 200.0, is refused because
// JSON parsing stores it as floating point.
long integer_of(const Json& value, const std::string& where, long low, long high) {
  if (!value.is_number_integer()) bad(where, "must be an integer");
  long number = value.get<long>();
  if (number < low || number > high)
    bad(where, "must be from " + std::to_string(low) + " to " + std::to_string(high));
  return number;
}

// JSON texts are Unicode; bytes that are not UTF-8 (to test how clients cope)
// come as base64.
std::string base64_of(const Json& value, const std::string& where) {
  // Each character adds 6 bits to the buffer, and a byte is taken from the top whenever at least 8
  // are waiting. For "TQ==", T is 19 and Q is 16: the buffer becomes 19 * 64 + 16 = 1232 with 12
  // bits, 1232 >> 4 = 77 gives "M", and the 4 bits left over are discarded at the first "=".
  std::string text = text_of(value, where);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z')
      digit = c - 'A';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      digit = c - '0' + 52;
    else if (c == '+')
      digit = 62;
    else if (c == '/')
      digit = 63;
    else if (c == '=')
      break;
    else
      bad(where, "is not base64");
    // Bits already output stay in the buffer and are shifted out at the top; the type is unsigned,
    // so that is well defined, and the mask below ignores them.
    buffer = (buffer << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// Header names are tokens; no value may break the header block.
void check_header(const std::string& name, const std::string& value, const std::string& where) {
  static const std::string token_extra = "!#$%&'*+-.^_`|~";
  if (name.empty()) bad(where, "a header name must not be empty");
  // isalnum needs a value in the range of unsigned char, so the cast keeps bytes above 127 from
  // being passed as negative numbers.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && token_extra.find(c) == std::string::npos)
      bad(where, "\"" + name + "\" is not a header name");
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      bad(where, "a header value must not hold CR, LF or NUL");
}

std::chrono::milliseconds delay_of(const Json& object, const std::string& where) {
  // An absent key means no delay. A fractional delay is cut to whole milliseconds, so 1.9 becomes
  // 1.
  if (!object.contains("delay_ms")) return {};
  const Json& value = object["delay_ms"];
  if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 3600e3)
    bad(where + ".delay_ms", "must be a number of milliseconds from 0 to 3600000");
  return std::chrono::milliseconds(static_cast<long>(value.get<double>()));
}

bool optional_of(const Json& entry, const std::string& where) {
  if (!entry.contains("optional")) return false;
  if (!entry["optional"].is_boolean()) bad(where + ".optional", "must be true or false");
  return entry["optional"].get<bool>();
}

ScriptedReply parse_reply(const Json& entry, const std::string& where) {
  only_keys(entry, where,
            {"status", "content_type", "body", "body_base64", "json", "delay_ms", "drop", "headers",
             "interim", "repeat", "optional"});
  ScriptedReply scripted;
  HttpReply& reply = scripted.reply;
  if (entry.contains("status"))
    reply.status = static_cast<int>(integer_of(entry["status"], where + ".status", 100, 999));
  // The three bools add up as integers, so the sum counts how many body forms are given; none at
  // all is fine and leaves the reply's default body.
  if (entry.contains("body") + entry.contains("json") + entry.contains("body_base64") > 1)
    bad(where, "give one of \"body\", \"body_base64\" and \"json\"");
  if (entry.contains("body")) reply.body = text_of(entry["body"], where + ".body");
  if (entry.contains("body_base64"))
    reply.body = base64_of(entry["body_base64"], where + ".body_base64");
  // The value is serialized again, so the client gets compact JSON rather than the scenario's own
  // spacing. The content type set here is only a default, which is why the explicit "content_type"
  // is handled after it.
  if (entry.contains("json")) {
    reply.body = entry["json"].dump();
    reply.content_type = "application/json";
  }
  if (entry.contains("content_type")) {
    const Json& type = entry["content_type"];
    // Null removes the content type altogether, including the one "json" has just set, whereas
    // leaving the key out keeps the default.
    if (type.is_null())
      reply.content_type.reset();
    else
      reply.content_type = text_of(type, where + ".content_type");
    if (reply.content_type)
      check_header("content-type", *reply.content_type, where + ".content_type");
  }
  reply.delay = delay_of(entry, where);
  if (entry.contains("interim")) {
    const Json& interim = entry["interim"];
    if (!interim.is_array()) bad(where + ".interim", "must be an array of 1xx status codes");
    for (const Json& status : interim) {
      long code = integer_of(status, where + ".interim", 100, 199);
      // 101 switches protocols and ends HTTP on the connection, so it cannot precede a final
      // answer the way 100 or 103 can.
      if (code == 101) bad(where + ".interim", "101 is no interim answer");
      reply.interim.push_back(static_cast<int>(code));
    }
  }
  if (entry.contains("drop")) {
    if (!entry["drop"].is_boolean()) bad(where + ".drop", "must be true or false");
    reply.drop = entry["drop"].get<bool>();
  }
  if (entry.contains("repeat")) {
    if (!entry["repeat"].is_boolean()) bad(where + ".repeat", "must be true or false");
    scripted.repeat = entry["repeat"].get<bool>();
  }
  scripted.optional = optional_of(entry, where);
  if (entry.contains("headers")) {
    const Json& headers = entry["headers"];
    if (!headers.is_object()) bad(where + ".headers", "must be an object of strings");
    for (const auto& [name, value] : headers.items()) {
      reply.headers.emplace_back(name, text_of(value, where + ".headers." + name));
      check_header(name, reply.headers.back().second, where + ".headers");
    }
  }
  return scripted;
}

FrameType frame_type_of(const std::string& name, const std::string& where) {
  // Names are matched through frame_type_name, so the scenario and the request log spell the types
  // alike. A new frame type has to be added to this list as well.
  for (FrameType type :
       {FrameType::text, FrameType::binary, FrameType::ping, FrameType::pong, FrameType::close})
    if (frame_type_name(type) == name) return type;
  bad(where, "must be one of text, binary, ping, pong, close");
}

WsFrame parse_frame(const Json& entry, const std::string& where) {
  only_keys(entry, where, {"type", "data", "data_base64", "json", "code", "reason", "delay_ms"});
  WsFrame frame;
  if (entry.contains("type"))
    frame.type = frame_type_of(text_of(entry["type"], where + ".type"), where + ".type");
  frame.delay = delay_of(entry, where);
  // Close frames are finished in this branch, since their data field holds the reason; the checks
  // further down apply to the other types only.
  if (frame.type == FrameType::close) {
    if (entry.contains("data") || entry.contains("json") || entry.contains("data_base64"))
      bad(where, "a close frame takes \"code\" and \"reason\", not data");
    // A null code counts as absent and gives a close frame with an empty payload, the same
    // notation the request log uses.
    if (entry.contains("code") && !entry["code"].is_null())
      frame.code =
          static_cast<std::uint16_t>(integer_of(entry["code"], where + ".code", 1000, 4999));
    if (entry.contains("reason")) {
      if (!frame.code) bad(where + ".reason", "a close reason needs a code");
      frame.data = text_of(entry["reason"], where + ".reason");
      // A control frame's payload is limited to 125 bytes and the close code takes two of them,
      // which leaves 123. The limit counts bytes of UTF-8, not characters.
      if (frame.data.size() > 123) bad(where + ".reason", "must be at most 123 bytes");
    }
    return frame;
  }
  if (entry.contains("code") || entry.contains("reason"))
    bad(where, "\"code\" and \"reason\" belong to close frames");
  if (entry.contains("data") + entry.contains("json") + entry.contains("data_base64") > 1)
    bad(where, "give one of \"data\", \"data_base64\" and \"json\"");
  if (entry.contains("data")) frame.data = text_of(entry["data"], where + ".data");
  if (entry.contains("data_base64"))
    frame.data = base64_of(entry["data_base64"], where + ".data_base64");
  if (entry.contains("json")) frame.data = entry["json"].dump();
  // Checked after all three data forms have been resolved, so base64 is measured by its decoded
  // length and "json" by its serialized text.
  if ((frame.type == FrameType::ping || frame.type == FrameType::pong) && frame.data.size() > 125)
    bad(where + ".data", "a control frame carries at most 125 bytes");
  return frame;
}

ScriptedAttempt parse_attempt(const Json& entry, const std::string& where) {
  only_keys(entry, where, {"reject", "body", "frames", "then", "optional"});
  ScriptedAttempt attempt;
  attempt.optional = optional_of(entry, where);
  WsPlan& plan = attempt.plan;
  // A rejected attempt returns from this branch, so a "body" seen further down must belong to an
  // accepted one and is an error there.
  if (entry.contains("reject")) {
    plan.reject_status = static_cast<int>(integer_of(entry["reject"], where + ".reject", 200, 999));
    if (entry.contains("frames") || entry.contains("then"))
      bad(where, "a rejected attempt has no frames");
    if (entry.contains("body")) plan.reject_body = text_of(entry["body"], where + ".body");
    return attempt;
  }
  if (entry.contains("body")) bad(where + ".body", "only a rejected attempt has a body");
  if (entry.contains("frames")) {
    const Json& frames = entry["frames"];
    if (!frames.is_array()) bad(where + ".frames", "must be a list");
    for (std::size_t i = 0; i < frames.size(); ++i)
      plan.frames.push_back(parse_frame(frames[i], where + ".frames[" + std::to_string(i) + "]"));
  }
  if (entry.contains("then")) {
    std::string then = text_of(entry["then"], where + ".then");
    // "hold" is accepted but changes nothing, so it means the same as leaving "then" out.
    if (then == "close")
      plan.close_after = true;
    else if (then != "hold")
      bad(where + ".then", "must be \"hold\" or \"close\"");
  }
  return attempt;
}

void parse_dns(const Json& names, DnsTable& table) {
  if (!names.is_object()) bad("dns", "must be an object of names");
  for (const auto& [name, entry] : names.items()) {
    std::string where = "dns." + name;
    if (name.empty()) bad("dns", "a name must not be empty");
    only_keys(entry, where, {"A", "AAAA", "CNAME"});
    DnsRecords records;
    // The scratch table serves as the address parser: an address is added under a dummy name, and
    // the list it lands in shows its family.
    DnsTable scratch;
    for (const char* type : {"A", "AAAA"}) {
      if (!entry.contains(type)) continue;
      const Json& list = entry[type];
      if (!list.is_array()) bad(where + "." + type, "must be a list of addresses");
      for (const Json& item : list) {
        std::string address = text_of(item, where + "." + type);
        if (!scratch.add_address("x", address))
          bad(where + "." + type, "\"" + address + "\" is not an IP address");
        const DnsRecords* parsed = scratch.find("x");
        bool v4 = !parsed->a.empty();
        // An IPv4 address under "AAAA" makes v4 true while the type is not "A", so the two sides
        // differ and it is refused; IPv6 under "A" differs the other way round.
        if (v4 != (std::string_view(type) == "A"))
          bad(where + "." + type,
              "\"" + address + "\" is not an " + (v4 ? "IPv6" : "IPv4") + " address");
        if (v4)
          records.a.push_back(parsed->a.front());
        else
          records.aaaa.push_back(parsed->aaaa.front());
        // Emptying the entry after each address makes front() the address just added and keeps the
        // family test from seeing an earlier one. It has to come after the copies above, which
        // read from that entry.
        scratch.set("x", {});
      }
    }
    if (entry.contains("CNAME"))
      records.cname = DnsTable::normalize(text_of(entry["CNAME"], where + ".CNAME"));
    table.set(name, std::move(records));
  }
}

}  // namespace

Scenario parse_scenario(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Rethrown as ScenarioError so that load_scenario can put the file's path in front of it like
    // any other scenario fault.
    throw ScenarioError(std::string("not valid JSON: ") + e.what());
  }
  only_keys(root, "scenario", {"http", "websocket", "dns"});
  Scenario scenario;
  if (root.contains("http")) {
    const Json& routes = root["http"];
    if (!routes.is_object()) bad("http", "must be an object of routes");
    for (const auto& [route, answers] : routes.items()) {
      std::string where = "http[\"" + route + "\"]";
      auto blank = route.find(' ');
      // For "GET /a" the blank is at 3 and the path follows. A missing method, a missing blank and
      // an empty path are refused, and so is a query, because handle_http looks routes up by path
      // alone.
      if (blank == 0 || blank == std::string::npos || blank + 1 == route.size() ||
          route.find('?') != std::string::npos)
        bad(where, "a route is METHOD, one blank and the path without query");
      // The route is entered even when its list turns out empty; handle_http then finds it but has
      // no answer to give and goes on to the fallback.
      auto& list = scenario.http[route];
      if (answers.is_object()) {  // one answer given without a list
        list.push_back(parse_reply(answers, where));
        continue;
      }
      if (!answers.is_array()) bad(where, "must be a list of answers");
      for (std::size_t i = 0; i < answers.size(); ++i)
        list.push_back(parse_reply(answers[i], where + "[" + std::to_string(i) + "]"));
    }
  }
  if (root.contains("websocket")) {
    const Json& attempts = root["websocket"];
    if (!attempts.is_array()) bad("websocket", "must be a list of connection attempts");
    for (std::size_t i = 0; i < attempts.size(); ++i)
      scenario.websocket.push_back(
          parse_attempt(attempts[i], "websocket[" + std::to_string(i) + "]"));
  }
  if (root.contains("dns")) parse_dns(root["dns"], scenario.dns);
  return scenario;
}

Scenario load_scenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError("cannot read scenario file " + path);
  std::stringstream text;
  // An empty file leaves the text empty, which parse_scenario reports as invalid JSON.
  text << in.rdbuf();
  try {
    return parse_scenario(text.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

// The scenario is owned here, but the fallback is only pointed to: it must outlive this object,
// and null means there is none.
ScriptedBackend::ScriptedBackend(Scenario scenario, Backend* fallback)
    : scenario_(std::move(scenario)), fallback_(fallback) {}

// Answers of a route are used up in list order, one per request. When the list is exhausted the
// request goes to the fallback, or without one gets a 500 marked unexpected, which the request log
// records. The lookup uses the path, so requests that differ only in their query share one list.
HttpReply ScriptedBackend::handle_http(const HttpRequest& request) {
  std::string route = request.method + " " + request.path;
  if (auto found = scenario_.http.find(route); found != scenario_.http.end()) {
    auto& list = found->second;
    std::size_t& next = next_[route];
    if (next < list.size()) {
      const ScriptedReply& answer = list[next];
      // next_ says which answer comes next, used_ how many have been reached. They part at a
      // repeating answer: with one at index 1, next_ stays at 1 for good while used_ becomes 2, so
      // the answer counts as used and those after it as unused.
      used_[route] = next + 1;
      if (!answer.repeat) ++next;
      return answer.reply;
    }
  }
  if (fallback_) return fallback_->handle_http(request);
  HttpReply reply;
  reply.status = 500;
  reply.content_type = "application/json";
  // Going through a JSON value quotes and escapes the text, and the replace handler keeps invalid
  // UTF-8 in the target from throwing.
  reply.body = nlohmann::json("unscripted request: " + request.method + " " + request.target)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  reply.unexpected = true;
  return reply;
}

// Unlike HTTP answers, the attempts do not run out: the last one serves every further connection.
// The fallback is asked only when the scenario lists no attempts.
WsPlan ScriptedBackend::handle_websocket(std::string_view path, std::string_view query) {
  if (scenario_.websocket.empty()) {
    if (fallback_) return fallback_->handle_websocket(path, query);
    WsPlan plan;
    plan.reject_status = 500;
    plan.reject_body = "unscripted WebSocket connection\n";
    plan.unexpected = true;
    return plan;
  }
  // The counter keeps growing while the index is capped: with two attempts, connections get 0, 1,
  // 1, 1. The empty list was handled above, so size() - 1 cannot wrap around.
  std::size_t attempt = std::min(ws_attempts_++, scenario_.websocket.size() - 1);
  return scenario_.websocket[attempt].plan;
}

// Meant for the end of a run, since anything not reached by now is reported. Entries marked
// optional are passed over; DNS names have no such mark.
void ScriptedBackend::report_unused(RequestLog& log, const DnsTable& live) const {
  for (const auto& [route, list] : scenario_.http) {
    auto found = used_.find(route);
    // A route that was never requested has no entry in used_, so its answers are reported from
    // index 0.
    for (std::size_t i = found == used_.end() ? 0 : found->second; i < list.size(); ++i)
      if (!list[i].optional) log.unused("http", route, i);
  }
  // With more connections than attempts the counter is already past the end and the loop does not
  // run.
  for (std::size_t i = ws_attempts_; i < scenario_.websocket.size(); ++i)
    if (!scenario_.websocket[i].optional) log.unused("websocket", "", i);
  // The names come from the scenario, but whether they were asked for is read from the live table
  // the caller passes in.
  for (const auto& name : scenario_.dns.names())
    if (!live.looked_up(name)) log.unused("dns", name, std::nullopt);
}

}  // namespace emulator
