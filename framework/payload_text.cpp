/*
 * Parses payload text through a handler that passes nearly every event straight to nlohmann's DOM
 * builder. The exception is a number reported as a float whose text is a plain integer: it is
 * stored as the binary value taken from json_big_integer.
 */
#include "framework/payload_text.h"

#include "base/json_describe.h"

namespace vornw::framework {
namespace {

bool is_integer_literal(const std::string& raw) {
  if (raw.empty()) return false;
  std::size_t i = raw[0] == '-' ? 1 : 0;
  // A lone minus sign has no digits, so it is no integer.
  if (i == raw.size()) return false;
  for (; i < raw.size(); ++i)
    if (raw[i] < '0' || raw[i] > '9') return false;
  return true;
}

// The DOM builder, with integer literals that overflowed into floats kept as
// their digits.
class PayloadSax {
 public:
  // With true the builder throws on a parse error, so parse_payload_text need not check what
  // sax_parse returns.
  explicit PayloadSax(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& raw) {
    // 18446744073709551616, one past the unsigned 64-bit maximum, arrives as a float but is all
    // digits and is kept; 1.5 and 1e3 stay floats.
    if (!is_integer_literal(raw)) return dom_.number_float(v, raw);
    Json wide = json_big_integer(raw);
    return dom_.binary(wide.get_binary());
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

Json parse_payload_text(std::string_view text) {
  Json root;
  PayloadSax sax(root);
  Json::sax_parse(text.begin(), text.end(), &sax);
  return root;
}

}  // namespace vornw::framework
