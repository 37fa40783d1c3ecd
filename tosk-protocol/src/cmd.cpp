/*
 * Emits the out-of-line definitions for the command variant and its codec through the project's
 * macros.
 */
#include "tosk_protocol/cmd.h"

namespace tosk_protocol::cmd {

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(Cmd)

}  // namespace tosk_protocol::cmd

namespace tosk_protocol {
TOSK_CODEC_OUT_OF_LINE_DEFINE(cmd::Cmd)
}  // namespace tosk_protocol
