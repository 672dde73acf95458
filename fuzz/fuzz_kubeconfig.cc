// Merging a cluster into a user's kubeconfig, whatever the user's file
// holds: never a crash; a merge reads back as written, names the cluster's
// context, changes nothing more when done again, and can be taken out again.
#include <string>

#include "base/yaml.h"
#include "fuzz_input.h"
#include "state/kubeconfig_merge.h"

namespace {

constexpr std::string_view kServiceKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- name: svc
  cluster:
    server: https://127.0.0.1:6443/k8s/c-1
    certificate-authority-data: QUJD
users:
- name: svc
  user:
    token: t0ken
contexts:
- name: svc
  context:
    cluster: svc
    user: svc
current-context: svc
)";

// Parsed once, on the first call, and shared read-only by later inputs. The text is fixed, so
// value() is used without a test.
const quill::state::ServiceEntries& entries() {
  static const quill::state::ServiceEntries ours = [] {
    auto document = quill::base::read_yaml(kServiceKubeconfig).value();
    return quill::state::service_entries(document).value();
  }();
  return ours;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quill::fuzz::check;
  auto read = quill::base::read_yaml(quill::fuzz::as_text(data, size));
  if (!read) return 0;
  const quill::base::YamlNode& existing = *read;

  // A refused merge ends the run quietly. Once this first merge succeeds, any later failure counts
  // as a broken property, because from here on the input is the merge's own result.
  auto merged = quill::state::merge_cluster(existing, entries(), "c-1", "demo");
  if (!merged) return 0;
  const quill::base::YamlNode& tree = *merged;

  auto back = quill::base::read_yaml(quill::base::write_yaml(tree));
  // check aborts on failure, so the dereference on the next line is reached only with a tree
  // present.
  check(back.ok(), "a merged file reads back");
  check(quill::base::same_yaml(*back, tree), "a merged file reads back as merged");
  check(quill::state::merged_context_name(tree, "c-1") == "demo",
        "the merge names the cluster's context");

  // The same entries, id and name as the first merge; other arguments could rightly change the
  // tree.
  auto again = quill::state::merge_cluster(tree, entries(), "c-1", "demo");
  check(again.ok(), "a merged file can be merged into again");
  check(quill::base::same_yaml(*again, tree), "merging twice changes nothing");

  // remove_cluster edits its argument in place, so it gets a copy. The second removal below must
  // run on that same copy, since it tests that nothing is found any more.
  quill::base::YamlNode removed = tree;
  check(quill::state::remove_cluster(removed, "c-1"), "the merged cluster can be taken out");
  check(!quill::state::merged_context_name(removed, "c-1"), "nothing of the cluster is left");
  check(!quill::state::remove_cluster(removed, "c-1"), "taking it out twice finds nothing");
  return 0;
}
