#include "tosk_protocol/cmd.h"

namespace tosk_protocol::cmd {

TOSK_ONE_OF_OUT_OF_LINE_DEFINE(Cmd)

}  // namespace tosk_protocol::cmd
