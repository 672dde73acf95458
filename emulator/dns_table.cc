#include "dns_table.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace emulator {

std::string DnsTable::normalize(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string result;
  for (char c : name)
    result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

void DnsTable::set(std::string_view name, DnsRecords records) {
  names_[normalize(name)] = std::move(records);
}

bool DnsTable::add_address(std::string_view name, std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  auto& records = names_[normalize(name)];
  if (parsed.is_v4())
    records.a.push_back(parsed.to_v4().to_bytes());
  else
    records.aaaa.push_back(parsed.to_v6().to_bytes());
  return true;
}

const DnsRecords* DnsTable::find(std::string_view name) const {
  std::string key = normalize(name);
  if (auto found = names_.find(key); found != names_.end()) {
    looked_up_.insert(key);
    return &found->second;
  }
  // Wildcards cover every name below their parent: try "*.b.c", then "*.c".
  std::string_view rest = key;
  while (true) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return nullptr;
    rest = rest.substr(dot + 1);
    if (auto found = names_.find("*." + std::string(rest)); found != names_.end()) {
      looked_up_.insert(found->first);
      return &found->second;
    }
  }
}

std::vector<std::string> DnsTable::names() const {
  std::vector<std::string> list;
  for (const auto& [name, records] : names_)
    list.push_back(name);
  return list;
}

bool DnsTable::looked_up(std::string_view name) const {
  return looked_up_.contains(normalize(name));
}

}  // namespace emulator
