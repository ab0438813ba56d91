// mkbundle: the host tool for update bundles.
#include <string>

#include "commands.h"
#include "sys/console.h"
#include "terminal_lines.h"

namespace {

constexpr const char* usage =
    "usage: mkbundle COMMAND [OPTION]... ARGUMENT...\n"
    "Makes, signs, lists, verifies and extracts the update bundles of quillmar readers. A bundle is\n"
    "checked with the readers' own code: what create signs and verify authorises is what they install.\n"
    "Commands:\n"
    "  keygen --bits 1024|2048 --out KEY.pem      a new signing key\n"
    "  create --out FILE [SIGNER]... NAME=PATH... a signed bundle of the images\n"
    "  list [--json] FILE                         the members of a bundle\n"
    "  verify [--json] [--pubkey KEY]... FILE     whether the readers install a bundle, and why not\n"
    "  extract FILE DIR                           the members as files\n"
    "Each command takes --help. Options go as --name VALUE or --name=VALUE, short ones run together\n"
    "(-jf orvik), and \"--\" ends the options. Messages beginning \"mkbundle:\" are the tool's own, the\n"
    "others the reader's. Exit status: 0 success, 1 failure or refusal, 2 usage error.\n"
    "  mkbundle --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    static mkbundle::TerminalLinesKernel kernel;
    sys::install(kernel);
    if (argc < 2) {
        qm::err("%s", usage);
        return 2;
    }
    const std::string command = argv[1];
    const mkbundle::args rest(argv + 2, argv + argc);
    if (command == "keygen") return mkbundle::keygen(rest);
    if (command == "create") return mkbundle::create(rest);
    if (command == "list") return mkbundle::list(rest);
    if (command == "verify") return mkbundle::verify(rest);
    if (command == "extract") return mkbundle::extract(rest);
    if (command == "--help" || command == "-h" || command == "help") {
        qm::out("%s", usage);
        return 0;
    }
    if (command == "--version") {
        qm::out("mkbundle (quillmar) %s\n", QM_VERSION);
        return 0;
    }
    qm::err("mkbundle: unknown command '%s'\n%s", command.c_str(), usage);
    return 2;
}
