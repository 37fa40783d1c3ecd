// Commands whose handlers this daemon does not have yet. Each answers the
// error "not_available" instead of pretending to succeed, so a client can
// tell "cannot do this yet" from "done".
#pragma once

#include <fmt/format.h>
#include <string_view>
#include <type_traits>

#include "tosk_daemon/dispatch/dispatch.h"

namespace tosk_daemon::handlers {

namespace c = tosk_protocol::cmd;

template <class C, class... Cs>
inline constexpr bool one_of = (std::is_same_v<C, Cs> || ...);

template <class C>
concept NotYetHandled =
    one_of<C, c::Inbox, c::InboxList,
           c::InboxAck, c::Recv, c::FileSend, c::FileList, c::FileAccept, c::FileReject,
           c::FileCancel, c::ContactAdd, c::ContactRemove, c::ContactsList, c::ContactVerify,
           c::NetDiag>;

inline cmd::CmdErr not_available(std::string_view command) {
  return cmd::CmdErr("not_available",
                     fmt::format("`{}` is not available in this version of the daemon yet", command));
}

template <NotYetHandled C>
rt::Task<dispatch::Outcome> handle(std::shared_ptr<state::DaemonState>, C) {
  co_return std::unexpected(not_available(C::wire_name));
}

}  // namespace tosk_daemon::handlers
