/*
 * Builds the out-of-range error and dumps a JSON value as compact text, replacing invalid UTF-8
 * rather than throwing.
 */
#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

Error number_out_of_range() { return Error("internal", "number out of range"); }

std::string dump_json(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tosk_protocol
