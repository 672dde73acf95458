// Test tool for the YAML reader and writer. For each file it prints one line
// of JSON: {"tree": T, "written": what write_yaml writes} for a file it
// reads, {"refusal": message} for one it refuses; a tree T is
// {"plain": text}, {"quoted": text}, {"map": [[key, value], ...]} or
// {"seq": [...]}. With --write it prints only what write_yaml writes for
// one file (or the refusal on standard error, exiting 1).
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/yaml.h"

namespace {

nlohmann::json tree(const quill::base::YamlNode& node) {
  using Kind = quill::base::YamlNode::Kind;
  switch (node.kind) {
    case Kind::kScalar:
      return {{node.quoted ? "quoted" : "plain", node.text}};
    case Kind::kMapping: {
      nlohmann::json pairs = nlohmann::json::array();
      for (const quill::base::YamlEntry& entry : node.entries) {
        pairs.push_back({tree(entry.key), tree(entry.value)});
      }
      return {{"map", pairs}};
    }
    case Kind::kSequence: {
      nlohmann::json items = nlohmann::json::array();
      for (const quill::base::YamlNode& item : node.items)
        items.push_back(tree(item));
      return {{"seq", items}};
    }
  }
  return nullptr;
}

bool read_file(const char* path, std::string& content) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "cannot open " << path << "\n";
    return false;
  }
  std::ostringstream stream;
  stream << file.rdbuf();
  content = stream.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool write_only = argc == 3 && std::string(argv[1]) == "--write";
  if (argc < 2 || (std::string(argv[1]) == "--write" && !write_only)) {
    std::cerr << "usage: yaml_check FILE...  |  yaml_check --write FILE\n";
    return 2;
  }
  for (int i = write_only ? 2 : 1; i < argc; ++i) {
    std::string content;
    if (!read_file(argv[i], content)) return 2;
    auto read = quill::base::read_yaml(content);
    const quill::base::YamlError* error = read ? nullptr : &read.error();
    if (write_only) {
      if (error) {
        std::cerr << error->message << "\n";
        return 1;
      }
      std::cout << quill::base::write_yaml(*read);
      return 0;
    }
    nlohmann::json line;
    if (error) {
      line["refusal"] = error->message;
    } else {
      const quill::base::YamlNode& document = *read;
      line["tree"] = tree(document);
      line["written"] = quill::base::write_yaml(document);
    }
    std::cout << line.dump() << "\n";
  }
  return 0;
}
