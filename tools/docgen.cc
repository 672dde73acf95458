// Writes the shell completion scripts (bash, zsh, fish) and the manual page
// of quillctl, all made from the one grammar table that also drives parsing
// and help, so none of them can disagree with the program. The scripts come
// from the same code as `quillctl completion`.
//
// Usage: quillctl-docgen OUTPUT_DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/completions.h"
#include "cli/grammar.h"
#include "cli/version.h"

namespace quill::tools {
namespace {

// Roff text: backslashes and dashes escaped, no line starting with a dot.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string man_page() {
  std::string out =
      ".TH QUILLCTL 1 \"\" \"quillctl " + std::string(kVersion) +
      "\" \"User Commands\"\n"
      ".SH NAME\n"
      "quillctl \\- " +
      roff(cli::kAbout) +
      "\n"
      ".SH SYNOPSIS\n"
      ".B quillctl\n"
      ".I COMMAND\n"
      "[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n"
      ".br\n"
      ".B quillctl \\-\\-version\n"
      ".SH DESCRIPTION\n"
      "quillctl is the console client of quillfen, a hosted service that runs short\\-lived\n"
      "Kubernetes clusters. It creates clusters and waits until they are ready, lists them,\n"
      "makes another cluster current, renews the kubeconfig, deletes clusters, provisions\n"
      "SSL certificates and exchanges an API token for a session token.\n"
      ".SH COMMANDS\n";
  for (const cli::CommandRow& c : cli::shown_commands()) {
    const std::string summary = usage_summary(c);
    out += ".SS \"quillctl " + roff(std::string(c.name) + (summary.empty() ? "" : " " + summary)) +
           "\"\n" + roff(c.about) + "\n";
    for (const cli::ArgRow& arg : c.args) {
      out += ".TP\n";
      if (arg.kind == cli::ArgKind::kPositional) {
        out += "\\fI" + std::string(arg.value_name) + "\\fR\n";
      } else {
        if (arg.short_name != 0) out += "\\fB" + roff(std::string("-") + arg.short_name) + "\\fR, ";
        out += "\\fB" + roff("--" + std::string(arg.long_name)) + "\\fR";
        if (arg.kind == cli::ArgKind::kOption)
          out += " \\fI" + std::string(arg.value_name) + "\\fR";
        out += "\n";
      }
      std::string help = roff(arg.help);
      if (arg.kind == cli::ArgKind::kOption && arg.default_text) {
        help += std::string(help.empty() ? "" : " ") + "[default: " + roff(*arg.default_text) + "]";
      }
      out += (help.empty() ? std::string("\\&") : help) + "\n";
    }
  }
  out +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B QUILLCTL_SESSION_TOKEN\nSession token for the run; when unset, the token stored by\n"
      "\\fBquillctl token\\-login\\fR in ~/.tamber\\-guild/auth.json is used.\n"
      ".TP\n.B ProvisionerService_URL\nBase URL of the provisioning service (https:// or "
      "http://).\n"
      ".TP\n.B IAMService_URL\nBase URL of the identity service (https:// or http://).\n"
      ".TP\n.B NotificationService_URL\nOrigin of the notification channel: wss://HOST[:PORT] or\n"
      "ws://HOST[:PORT].\n"
      ".TP\n.B QUILLCTL_DNS_SERVERS\nComma\\-separated name servers for the gen\\-ssl readiness\n"
      "check (IPv4, IPv4:PORT, IPv6 or [IPv6]:PORT).\n"
      ".TP\n.B KUBECONFIG\nKubeconfig path (default ~/.kube/config). A list (\\fIa\\fR:\\fIb\\fR) "
      "names the\n"
      "file kubectl writes new entries to: the first one that exists, else the last.\n"
      ".TP\n.B SSL_CERT_FILE, SSL_CERT_DIR\nTrust store for every TLS connection. TLS is always\n"
      "verified. A file that cannot be read, or a directory entry that is not a directory,\n"
      "is an error before any connection is made.\n"
      ".TP\n.B QUILLCTL_KUBECONFIG_MERGE\n1 makes \\fB\\-\\-merge\\fR the default of create, "
      "switch and\n"
      "refresh\\-token (and of wait); 0 or unset keeps replacing the kubeconfig whole.\n"
      ".TP\n.B QUILLCTL_KUBECONFIG_EXEC\n1 makes \\fB\\-\\-exec\\-credential\\fR the default: the\n"
      "kubeconfig's user runs \\fBquillctl kube\\-credential\\fR instead of holding a secret.\n"
      ".TP\n.B HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY\n(either case, lower case first) An\n"
      "http:// proxy for the REST calls and the notification channel; https, wss and ws go\n"
      "through a CONNECT tunnel, so the proxy never sees the token. NO_PROXY takes *, host\n"
      "names (with their subdomains), IP addresses and ranges, each optionally with a port.\n"
      ".SH FILES\n"
      ".TP\n.I ~/.tamber\\-guild/auth.json\nThe stored session token (owner\\-only).\n"
      ".TP\n.I ~/.kube/config\nThe kubeconfig of the current cluster (owner\\-only; the file\n"
      "KUBECONFIG names, if set): replaced whole, or with \\fB\\-\\-merge\\fR the cluster put\n"
      "beside the file's other entries (cluster and user quillfen\\-\\fIID\\fR, context\n"
      "quillfen\\-\\fINAME\\fR), which delete takes out again.\n"
      ".TP\n.I FILE.YYYYmmdd\\-HHMMSS.bak\nA kubeconfig that quillctl did not write itself, "
      "kept\n"
      "beside it (owner\\-only) before it is replaced; standard error says where. The three\n"
      "newest are kept.\n"
      ".TP\n.I FILE.lock\nkubectl's own lock, taken by both programs while either writes "
      "the kubeconfig.\n"
      ".TP\n.I ~/.quillfen/credentials/\nThe credentials that \\fBquillctl kube\\-credential\\fR "
      "hands\n"
      "kubectl, cached owner\\-only until 5 minutes before they expire.\n"
      ".TP\n.I ~/.quillfen/k8\nThe identifier of the current cluster.\n"
      ".TP\n.I ~/.quillfen/kubeconfigs\nDigests of the kubeconfigs quillctl wrote last.\n"
      ".TP\n.I ~/.quillfen/.lock\nHeld while the kubeconfig and the identifier are saved.\n"
      ".TP\n.I ~/.quillfen/guardian.log\nWhat the guardian of \\fBquillctl run\\fR did after run "
      "was\n"
      "killed, a line a step (owner\\-only, kept under 1 MiB).\n"
      ".SH EXIT STATUS\n"
      ".TP\n.B 0\nThe command did what was asked (a \\(lqno\\(rq at the delete confirmation "
      "included).\n"
      ".TP\n.B 1\nIt did not, for any reason: rejected token, transport or service error,\n"
      "nothing found, no saved cluster, unreadable file, failed kubeconfig fetch, failed SSL\n"
      "step, cancelled prompt.\n"
      ".TP\n.B 2\nCommand\\-line error (prune: no terminal to ask at, and no "
      "\\fB\\-\\-yes\\fR).\n"
      ".TP\n.B 101\nA local file cannot be written.\n"
      ".TP\n.B 124\nThe cluster was not ready within \\fB\\-\\-timeout\\fR (create, wait, run).\n"
      ".TP\n.B 125\nrun: quillctl's own failure (the cluster could not be made or reached, or its\n"
      "deletion failed after COMMAND succeeded).\n"
      ".TP\n.B 126, 127\nrun: COMMAND is not executable, or was not found.\n"
      ".TP\n.B 128+\\fIn\\fR\nEnded by signal \\fIn\\fR: 130 after Ctrl+C (create, wait and run "
      "while\n"
      "they wait), 143 after SIGTERM and 129 after a hang\\-up (run).\n"
      "Otherwise run ends with COMMAND's own status.\n";
  return out;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace quill::tools

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillctl-docgen OUTPUT_DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const bool ok =
      quill::tools::write_file(dir / "quillctl.bash",
                               quill::cli::completion_script(quill::cli::Shell::kBash)) &&
      quill::tools::write_file(dir / "_quillctl",
                               quill::cli::completion_script(quill::cli::Shell::kZsh)) &&
      quill::tools::write_file(dir / "quillctl.fish",
                               quill::cli::completion_script(quill::cli::Shell::kFish)) &&
      quill::tools::write_file(dir / "quillctl.1", quill::tools::man_page());
  if (!ok) {
    std::cerr << "quillctl-docgen: cannot write to " << dir << "\n";
    return 1;
  }
  return 0;
}
