#pragma once
// Lets the dispatcher read command arguments as records and write records as
// replies, with the record layer's reading texts and written forms.
#include <string>

#include "framework/args.h"
#include "framework/dispatch.h"
#include "shell/records/record.h"

namespace vornw::framework {

template <class T>
  requires vornw::Record<T>
struct ArgReader<T> {
  static Result<T> read(const Json& value) { return vornw::read_json_value<T>(value); }
};

template <class T>
  requires vornw::Record<T> || (vornw::record_detail::is_vector<T>::value &&
                                vornw::Record<typename T::value_type>)
struct ReplyWriter<T> {
  static Result<std::string> write(const T& value) { return vornw::write_json_checked(value); }
};

}  // namespace vornw::framework
