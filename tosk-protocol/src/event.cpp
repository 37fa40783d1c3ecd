/*
 * Instantiates, through the library's macros, the out-of-line one-of and codec definitions for
 * WireEvent.
 */
#include "tosk_protocol/event.h"

namespace tosk_protocol::wire {

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(WireEvent)

}  // namespace tosk_protocol::wire

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE_DEFINE(wire::WireEvent)
}  // namespace tosk_protocol
