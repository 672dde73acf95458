// DNS replies as a name server (or anyone who can send a datagram to the
// lookup's port) may shape them, read against the question they claim to
// answer.
#include <span>

#include "fuzz_input.h"
#include "net/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  std::span<const std::uint8_t> message(data, size);
  // The query takes the id the message claims, so the fuzzer reaches past
  // the id check; the name and type are those of the seeds.
  std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (std::uint16_t type : {quill::net::kTypeA, quill::net::kTypeAaaa}) {
    auto query = quill::net::make_query(id, "www.example.test", type);
    check(query.has_value(), "the seed name is valid");
    quill::net::Reply reply = quill::net::read_reply(message, *query);
    if (reply.kind != quill::net::ReplyKind::kAnswer) {
      check(reply.addresses.empty(), "only an answer carries addresses");
    }
    for (const auto& address : reply.addresses) {
      check((address.family() == quill::net::IpAddress::Family::kIpv4) ==
                (type == quill::net::kTypeA),
            "addresses of the asked type");
    }
  }
  return 0;
}
