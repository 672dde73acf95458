/*
 * Turns what passes through the emulator into JSON lines and appends them to one file. Each public
 * method builds an object with event(), which stamps the time and kind, adds its own fields and
 * hands the text from compact() to write(), which alone puts text into the file. A log without a
 * file returns before anything is built. Authorization values are redacted before they enter the
 * object.
 */
#include "request_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "private_file.h"

namespace emulator {

namespace {

using Json = nlohmann::ordered_json;

double unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

Json event(std::string_view kind) {
  // The ordered JSON type keeps insertion order, so each line starts with "t" and "kind".
  Json line;
  line["t"] = unix_seconds();
  line["kind"] = kind;
  return line;
}

// Frames and bodies may hold any bytes; invalid UTF-8 is replaced rather than
// failing the whole line.
std::string compact(const Json& line) {
  // JSON escapes line breaks inside strings and an indent of -1 adds none, so an object stays on
  // one line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void put_close(Json& line, std::string_view reason, std::optional<std::uint16_t> code) {
  // An absent code makes both fields null, which keeps it apart from a code with an empty reason.
  if (code) {
    line["code"] = *code;
    line["reason"] = reason;
  } else {
    line["code"] = nullptr;
    line["reason"] = nullptr;
  }
}

// A frame's type, then its close code and reason or its data.
Json frame_line(std::string_view kind, FrameType type, std::string_view data,
                std::optional<std::uint16_t> close_code) {
  Json line = event(kind);
  line["type"] = frame_type_name(type);
  if (type == FrameType::close)
    put_close(line, data, close_code);
  else
    line["data"] = data;
  return line;
}

// The credentials kubectl sends to the clusters' API servers stay out of the
// log: an Authorization header keeps its scheme ("Bearer [redacted]").
std::string logged_value(const Header& header) {
  if (header.name != "authorization") return header.value;
  std::string_view value = header.value;
  // For a value of spaces only, the search gives npos; min() turns that into the full length and
  // leaves an empty view.
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  auto blank = value.find(' ');
  // Without a blank there is no scheme to tell from the secret, so the whole value goes: "abc"
  // becomes "[redacted]".
  if (blank == std::string_view::npos) return "[redacted]";
  return std::string(value.substr(0, blank)) + " [redacted]";
}

}  // namespace

// Names are compared exactly and the first match wins. The pointer is good only while the
// request's headers stay unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

std::string_view frame_type_name(FrameType type) {
  switch (type) {
    case FrameType::text:
      return "text";
    case FrameType::binary:
      return "binary";
    case FrameType::ping:
      return "ping";
    case FrameType::pong:
      return "pong";
    case FrameType::close:
      return "close";
  }
  return "text";
}

RequestLog::RequestLog(const std::string& path) : file_(create_private_file(path, "the log")) {}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

void RequestLog::write(const std::string& line) {
  if (!file_) return;
  // The lock spans text, newline and flush, so two callers cannot mix their lines.
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void RequestLog::http(const HttpRequest& request, const HttpReply& reply) {
  if (!file_) return;
  Json line = event("http");
  line["method"] = request.method;
  line["target"] = request.target;
  Json headers = Json::object();
  for (const auto& h : request.headers) {
    // A repeated header is shown once, its values joined as HTTP allows.
    std::string value = logged_value(h);
    // The value is already redacted at this point; "a" followed by "b" under one name gives "a,
    // b".
    if (headers.contains(h.name))
      headers[h.name] = headers[h.name].get<std::string>() + ", " + value;
    else
      headers[h.name] = value;
  }
  line["headers"] = std::move(headers);
  line["body"] = request.body;
  line["unexpected"] = reply.unexpected;
  // Null marks a dropped reply, whatever number reply.status holds.
  if (reply.drop)
    line["status"] = nullptr;
  else
    line["status"] = reply.status;
  write(compact(line));
}

void RequestLog::http_error(int status, std::string_view reason) {
  if (!file_) return;
  Json line = event("http_error");
  line["status"] = status;
  line["reason"] = reason;
  write(compact(line));
}

void RequestLog::ws_connect(std::string_view path, std::string_view query, bool accepted,
                            bool unexpected) {
  if (!file_) return;
  Json line = event("ws_connect");
  line["path"] = path;
  line["query"] = query;
  line["accepted"] = accepted;
  line["unexpected"] = unexpected;
  write(compact(line));
}

void RequestLog::ws_frame(FrameType type, std::string_view data,
                          std::optional<std::uint16_t> close_code) {
  if (!file_) return;
  write(compact(frame_line("ws_frame", type, data, close_code)));
}

void RequestLog::ws_send(const WsFrame& frame) {
  if (!file_) return;
  write(compact(frame_line("ws_send", frame.type, frame.data, frame.code)));
}

void RequestLog::dns(std::string_view name, std::string_view type, std::string_view transport,
                     std::string_view rcode) {
  if (!file_) return;
  Json line = event("dns");
  line["name"] = name;
  line["type"] = type;
  line["transport"] = transport;
  line["rcode"] = rcode;
  write(compact(line));
}

void RequestLog::unused(std::string_view what, std::string_view name,
                        std::optional<std::size_t> index) {
  if (!file_) return;
  Json line = event("unused");
  line["what"] = what;
  // An empty name or an absent index leaves its key out; index 0 is a real index and is written.
  if (!name.empty()) line["name"] = name;
  if (index) line["index"] = *index;
  write(compact(line));
}

void RequestLog::stop() {
  if (!file_) return;
  write(compact(event("stop")));
}

}  // namespace emulator
