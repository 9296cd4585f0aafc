// q4client's knowledge of the protocol, from the generated tables of protocol.tsv: request names
// and codes for the parser, the texts printed beside reply codes, and the help.
#pragma once
#include <string>

namespace q4client {

struct proto_request;

// The request of a function code, or of a name (exact, as the table spells it); null when none.
const proto_request* request_by_code(int code);
const proto_request* request_by_name(const std::string& name);
// Whether the request's answer starts with a return code (KLAlpha's answer does not).
bool answers_code(const proto_request* r);
// The text of a reply code; "no text known for this code" for a code the table does not hold.
const char* code_text(int code);
// The whole help after the options: requests, lock flags and codes; and one request's help
// (false when the name or code is no request).
void print_protocol_help(FILE* out);
bool print_request_help(FILE* out, const std::string& request);

}  // namespace q4client
