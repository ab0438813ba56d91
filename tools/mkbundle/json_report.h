// The JSON documents of `mkbundle list --json` and `verify --json` (their
// schema is in docs/mkbundle.md), and the standard output they go to while
// the device's transcript goes to the standard error stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device_keys.h"
#include "family_checks.h"
#include "member_walk.h"
#include "update/signing.h"

namespace mkbundle {

// A JSON string of the bytes. Valid UTF-8 passes unchanged, each byte of an
// invalid sequence becomes U+FFFD; quotes, backslashes and control
// characters are escaped.
std::string json_string(std::string_view bytes);

// What both commands report about a bundle.
struct bundle_report {
    std::string command;  // "list" or "verify"
    std::string bundle;   // the path as given
    std::string family;   // "selda", "orvik" or "both"
    bool complete = false;  // the whole bundle was read without error
    std::vector<listed_member> members;
    // Why the command could not do its work (an unreadable bundle, a key it
    // cannot read); empty when it did (a bundle refused included).
    std::string error;
};

// The verdict of one family's check pass in `verify`.
struct family_verdict {
    bundle::family family = bundle::family::selda;
    bool made = false;  // the check pass read the whole bundle and the verdict was made
    qm::image_check checks[qm::image_type_count]{};
    int signed_by[qm::image_type_count] = {};
    bool authorised = false;  // the device's verdict
    const char* outcome = "not authorised";  // "authorised", "nothing to install" or "not authorised"
};

// What `verify` decided.
struct verify_report {
    const device_keys* keys = nullptr;
    std::vector<family_verdict> verdicts;  // one per family checked, in order
    std::vector<finding> findings;
    const char* outcome = "not authorised";  // over every family
};

std::string list_json(const bundle_report& report);
std::string verify_json(const bundle_report& report, const verify_report& verify);
// The document of a command that could not even read its arguments.
std::string usage_error_json(const std::string& command, const std::string& error);

// While it lives, everything written to the standard output goes to the
// standard error stream instead; write() puts a document on the real
// standard output.
class json_output {
public:
    json_output();
    ~json_output();
    json_output(const json_output&) = delete;
    json_output& operator=(const json_output&) = delete;

    bool write(const std::string& document);

private:
    int saved_ = -1;
};

}  // namespace mkbundle
