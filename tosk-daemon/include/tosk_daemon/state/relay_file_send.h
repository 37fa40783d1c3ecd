// Small files left at the relay: sealed whole for every device of the
// recipient, one `relay_file_to_device` per device, and answered only once
// the relay has taken them, as a direct message through the relay is. A
// file the user was told is at the relay is there, whatever happens to
// this daemon next.
//
// Async; holds no lock across its waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tosk_daemon/cmd/cmd_err.h"
#include "tosk_daemon/relay/relay_seal.h"
#include "tosk_daemon/rt/asio.h"
#include "tosk_protocol/response.h"
#include "tosk_protocol/sealed.h"

namespace tosk_daemon::state {

class DaemonState;

// How long a file waits for the relay to say it took it.
inline constexpr std::chrono::seconds relay_file_answer_wait{10};

// `body` sealed on the file channel for every device of `nick` (the relay's
// whois, or the cached keys), or why nothing could be.
rt::Task<std::expected<relay_seal::SealedFan, relay_seal::SealError>> seal_file(
    std::shared_ptr<DaemonState> st, std::string nick, const tosk_protocol::SealedFileBody& body);

// Queues one `relay_file_to_device` per envelope of `fan` and waits up to
// `wait` for the relay's answers. The answer (`devices`: the copies it took)
// once it took at least one; its refusal when it refused every one;
// "timeout" when it answered none in time. Copies it never saw are then
// taken back, all or none, and the error says the file was not sent; once
// one may have reached it they stay queued, and the error says the file
// may still arrive.
rt::Task<std::expected<tosk_protocol::resp::FileSealedToRelay, cmd::CmdErr>> leave_file_at_relay(
    std::shared_ptr<DaemonState> st, std::string nick, relay_seal::SealedFan fan, std::string name,
    std::uint64_t size, std::chrono::steady_clock::duration wait = relay_file_answer_wait);

}  // namespace tosk_daemon::state
