/*
 * Names for transport kinds and trust levels come from their codecs, so they match the encoded
 * names.
 */
#include "tosk_protocol/provenance.h"

namespace tosk_protocol {

std::string_view text(TransportKind t) { return Codec<TransportKind>::name(t); }
std::string_view text(Trust t) { return Codec<Trust>::name(t); }

}  // namespace tosk_protocol
