#include "tosk_daemon/handlers/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "tosk_daemon/files/new_file.h"
#include "tosk_daemon/handlers/accept_answer.h"
#include "tosk_daemon/handlers/contacts.h"
#include "tosk_daemon/handlers/send.h"
#include "tosk_daemon/relay/relay_file.h"
#include "tosk_daemon/state/daemon_state.h"
#include "tosk_daemon/state/relay_file_send.h"
#include "tosk_daemon/tunnel/file_hash.h"
#include "tosk_daemon/tunnel/p2p.h"
#include "tosk_platform/sys.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/display.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/log.h"
#include "tosk_protocol/peer/message.h"
#include "tosk_protocol/peer/safe_file_name.h"
#include "tosk_rt/blocking.h"

namespace tosk_daemon::handlers {

namespace fs = std::filesystem;
namespace log = tosk_protocol::log;
namespace resp = tosk_protocol::resp;
namespace pl = tosk_protocol::wire::payloads;
namespace peer = tosk_protocol::peer;
using dispatch::Outcome;
using state::DaemonState;
using state::transfers::TransferEntry;
using state::transfers::TransferId;
using tosk_protocol::CmdResponse;
using tosk_protocol::PeerKey;
using StatePtr = std::shared_ptr<DaemonState>;

namespace files {

namespace {

// The daemon's working folder is not the caller's: a relative path would
// name some other file.
std::expected<fs::path, cmd::CmdErr> absolute_path(const std::string& text) {
  fs::path p(text);
  if (!p.is_absolute()) return std::unexpected(cmd::CmdErr("bad_arg", fmt::format("path must be absolute: {}", text)));
  return p;
}

bool tunnel_live(const DaemonState& st, const std::optional<PeerKey>& key) {
  auto t = st.tunnels.get();
  return key && t && (*t)->transport->has_conn(*key);
}

// A record taken out of the table is put back when a command may not act
// on it: an active transfer must not lose its record.
void put_back(DaemonState& st, const TransferId& id, std::optional<TransferEntry> entry) {
  if (entry) (void)st.transfers.insert_if_absent(id, std::move(*entry));
}

cmd::CmdErr no_offer(std::string_view text) {
  return cmd::CmdErr("not_found", fmt::format("no pending offer with id {}", text));
}

std::expected<fs::path, cmd::CmdErr> accept_dir(const DaemonState& st, const std::optional<std::string>& dest_dir) {
  if (dest_dir) return absolute_path(*dest_dir);
  auto dir = relay_file::default_dest_dir(st.env);
  if (!dir) return std::unexpected(cmd::CmdErr("no_download_dir", std::string(relay_file::no_download_dir_text)));
  return std::move(*dir);
}

// An accepted transfer that stopped (its .part could not be written, or a
// tunnel went) goes on from what was received: the sender, if it still has
// the transfer, streams the rest, and one that no longer has it answers with
// a cancel, which ends the record here. The folder was chosen at the first
// accept and stays.
rt::Task<Outcome> resume_receiving(StatePtr st, TransferId id, std::string text) {
  auto entry = st->transfers.get(id);
  const auto* found = entry ? std::get_if<TransferEntry::Receiving>(&entry->value) : nullptr;
  if (found == nullptr) co_return std::unexpected(no_offer(text));
  const TransferEntry::Receiving r = *found;
  auto job = [part = r.part_path] {
    std::error_code ec;
    const auto len = fs::file_size(part, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(len);
  };
  auto measuring = rt::run_blocking(std::move(job));
  // Past the acknowledged count the .part may hold a piece of a chunk whose
  // write failed: the stream goes on from what both sides agree on.
  const std::uint64_t part_len = co_await std::move(measuring);
  const std::uint64_t held = std::min(part_len, r.done_bytes);
  bool still = false;
  (void)st->transfers.with(id, [&](TransferEntry* e) {
    auto* rr = e ? std::get_if<TransferEntry::Receiving>(&e->value) : nullptr;
    if (rr == nullptr || rr->peer_key != r.peer_key) return false;
    rr->done_bytes = held;
    still = true;
    return true;
  });
  if (!still) co_return std::unexpected(no_offer(text));
  log::info("file transfer: resuming", {{"transfer_id", text}, {"resume_from", held}});
  auto accepting = accept_and_wait(st, AcceptTo{id, std::move(text), r.peer_key, r.peer, held, r.dest});
  co_return co_await std::move(accepting);
}

cmd::CmdErr no_tunnels() {
  return cmd::CmdErr("p2p_unavailable",
                     "p2p transport is not running (UDP bind failed at startup): the file cannot come over a tunnel");
}

}  // namespace

rt::Task<bool> to_tunnel(StatePtr st, PeerKey key, std::string nick, peer::PeerMessage msg) {
  auto t = st->tunnels.get();
  if (!t) co_return false;
  auto sending = (*t)->try_send_strict(st, key, std::move(nick), tosk_protocol::encode(msg));
  co_return co_await std::move(sending) != tunnel::TunnelSend::NotSent;
}

std::expected<TransferId, cmd::CmdErr> parse_transfer_id(std::string_view text) {
  auto id = tosk_protocol::hex::decode<16>(text);
  if (!id) return std::unexpected(cmd::CmdErr("bad_id", fmt::format("transfer id must be 32 hex chars, got: {}", text)));
  return *id;
}

std::vector<pl::TransferSummary> list(const DaemonState& st) {
  std::vector<pl::TransferSummary> out;
  st.transfers.for_each([&out](const TransferId& id, const TransferEntry& e) {
    pl::TransferSummary s;
    s.transfer_id = tosk_protocol::hex::encode(id);
    s.state = std::string(e.state_text());
    if (const auto* p = std::get_if<TransferEntry::Pending>(&e.value)) {
      s.direction = pl::TransferDirection::Receiving;
      s.peer = p->from;
      s.name = p->name;
      s.size_bytes = p->size_bytes;
    } else if (const auto* r = std::get_if<TransferEntry::Receiving>(&e.value)) {
      s.direction = pl::TransferDirection::Receiving;
      s.peer = r->peer;
      s.name = r->name;
      s.size_bytes = r->size_bytes;
      s.done_bytes = r->done_bytes;
    } else if (const auto* snd = std::get_if<TransferEntry::Sending>(&e.value)) {
      s.direction = pl::TransferDirection::Sending;
      s.peer = snd->peer;
      s.name = relay_file::offered_name(snd->path);
      s.size_bytes = snd->size_bytes;
      s.done_bytes = snd->done_bytes;
    }
    out.push_back(std::move(s));
  });
  for (auto& f : st.failed_sends.list()) {
    out.push_back(pl::TransferSummary{tosk_protocol::hex::encode(f.id), pl::TransferDirection::Sending,
                                      std::move(f.peer), std::move(f.name), f.size_bytes, f.done_bytes,
                                      std::string(failed_state_text)});
  }
  return out;
}

rt::Task<Outcome> tunnel_offer(StatePtr st, std::string nick, fs::path path) {
  struct Facts {
    std::uint64_t size = 0;
    tosk_protocol::crypto::Blake3Hash hash{};
  };
  auto job = [path]() -> std::expected<Facts, cmd::CmdErr> {
    struct stat meta{};
    if (::stat(path.c_str(), &meta) != 0) {
      return std::unexpected(cmd::CmdErr(
          "file_not_found", fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message())));
    }
    if (!S_ISREG(meta.st_mode)) {
      return std::unexpected(cmd::CmdErr("not_a_file", fmt::format("{} is not a regular file", path.string())));
    }
    auto hash = tunnel::blake3_hash_file(path);
    if (!hash) {
      return std::unexpected(cmd::CmdErr("read_error", fmt::format("{}: {}", path.string(), hash.error().message())));
    }
    return Facts{static_cast<std::uint64_t>(meta.st_size), *hash};
  };
  auto op = rt::run_blocking(std::move(job));
  auto facts = co_await std::move(op);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  const std::string name = relay_file::offered_name(path);
  const TransferId id = tosk_protocol::crypto::random_array<16>();
  // Nothing listens on the progress or cancel ends until the peer accepts.
  auto [cancel_tx, cancel_rx] = rt::Oneshot<state::transfers::Cancel>::make(st->executor);
  auto acks = std::make_shared<state::transfers::AckChannel>(st->executor, 16);
  acks->close();
  TransferEntry::Sending sending{std::make_shared<rt::Oneshot<state::transfers::Cancel>::Sender>(std::move(cancel_tx)),
                                 nick, path, std::move(acks), facts->size, 0};
  (void)st->transfers.insert(id, TransferEntry{std::move(sending)});
  peer::PeerMessage offer(peer::msg::FileOffer{id, name, facts->size, facts->hash});
  const auto key = st->peer_key_for_nick(nick);
  if (!key) {
    (void)st->transfers.erase(id);
    co_return std::unexpected(
        cmd::CmdErr("no_peer_key", fmt::format("no peer key for {} — exchange identity cards first", nick)));
  }
  auto offering = to_tunnel(st, *key, nick, std::move(offer));
  if (!co_await std::move(offering)) {
    // No tunnel and no attempt: the record would wait for good.
    (void)st->transfers.erase(id);
    co_return std::unexpected(cmd::CmdErr(
        "p2p_unreachable", fmt::format("could not reach {} directly, and the file could not go through the relay — "
                                       "not sent",
                                       tosk_protocol::escape_display(nick))));
  }
  log::debug("file offer sent", {{"nick", nick}, {"name", name}, {"size", facts->size}});
  co_return CmdResponse(resp::FileSendQueued{tosk_protocol::hex::encode(id)});
}

}  // namespace files

rt::Task<Outcome> handle(StatePtr st, c::FileSend cmd) {
  auto path = files::absolute_path(cmd.path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto nick = tosk_protocol::Nick::try_new(cmd.nick);
  if (!nick) {
    co_return std::unexpected(cmd::CmdErr(
        "bad_nick", fmt::format("`{}` is not a valid nick: {}", cmd.nick, tosk_protocol::display(nick.error()))));
  }
  const std::string to = nick->str();
  // Which device is a contact's verified one is not known meanwhile: a file
  // could be sealed, or offered, to any device the relay lists.
  if (auto refused = contacts::refuse_if_damaged(*st)) co_return std::unexpected(std::move(*refused));
  if (files::tunnel_live(*st, st->peer_key_for_nick(to))) co_return co_await files::tunnel_offer(st, to, *path);
  // Named job and task: g++ 12 mishandles temporaries in a co_await operand.
  auto job = [p = *path] { return relay_file::body_for(p); };
  auto op = rt::run_blocking(std::move(job));
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto sealing = state::seal_file(st, to, *body);
  auto sealed = co_await std::move(sealing);
  if (sealed) {
    // Answered once the relay has it: "left at the relay" must hold.
    auto leaving = state::leave_file_at_relay(st, to, std::move(*sealed), body->name, body->size);
    auto left = co_await std::move(leaving);
    if (!left) co_return std::unexpected(std::move(left.error()));
    co_return CmdResponse(std::move(*left));
  }
  // Without a tunnel manager an offer would wait for a tunnel that never
  // comes: the sealing failure is the answer, and no record is left.
  if (!st->tunnels.is_set()) {
    if (sealed.error() == relay_seal::SealError::GrantRejected) {
      co_return std::unexpected(send::forged_grant_err(to, "file"));
    }
    co_return std::unexpected(
        cmd::CmdErr("no_peer_key", fmt::format("no peer key for {} — exchange identity cards first", to)));
  }
  co_return co_await files::tunnel_offer(st, to, *path);
}

rt::Task<Outcome> handle(StatePtr st, c::FileList) {
  co_return CmdResponse(resp::FileList{files::list(*st)});
}

rt::Task<Outcome> handle(StatePtr st, c::FileAccept cmd) {
  auto id = files::parse_transfer_id(cmd.transfer_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const bool tunnels = st->tunnels.is_set();
  if (auto e = st->transfers.get(*id); e && std::holds_alternative<TransferEntry::Receiving>(e->value)) {
    if (!tunnels) co_return std::unexpected(files::no_tunnels());
    // A named task: g++ 12 mishandles temporaries in a co_await operand.
    auto resuming = files::resume_receiving(st, *id, cmd.transfer_id);
    co_return co_await std::move(resuming);
  }
  auto dir = files::accept_dir(*st, cmd.dest_dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto taken = st->transfers.erase(*id);
  const auto* offer = taken ? std::get_if<TransferEntry::Pending>(&taken->value) : nullptr;
  if (offer == nullptr) {
    files::put_back(*st, *id, std::move(taken));
    co_return std::unexpected(files::no_offer(cmd.transfer_id));
  }
  const TransferEntry::Pending pending = *offer;
  auto safe = tosk_protocol::peer::safe_file_name(pending.name);
  if (!safe) {
    files::put_back(*st, *id, std::move(taken));
    co_return std::unexpected(cmd::CmdErr(
        "bad_name",
        fmt::format("refusing to write a file named \"{}\"", tosk_protocol::escape_display(pending.name))));
  }
  // Nothing could carry the accept: the offer stays as it was.
  if (!tunnels) {
    files::put_back(*st, *id, std::move(taken));
    co_return std::unexpected(files::no_tunnels());
  }
  const fs::path cache = tosk_platform::sys::cache_dir(st->env).value_or(fs::path(".tosk"));
  const fs::path part = state::transfers::part_path(cache, *id);
  const fs::path meta = state::transfers::meta_path(cache, *id);
  auto job = [cache, part, downloads = *dir]() -> std::expected<std::uint64_t, std::string> {
    const auto failed = [](const fs::path& where, std::error_code ec) {
      return std::unexpected(fmt::format("{}: {}", where.string(), ec.message()));
    };
    // The destination exists from the accept on: a restart keeps a partial
    // download only while its folder is there.
    if (auto ec = new_file::make_private_dirs(downloads)) return failed(downloads, ec);
    const fs::path folder = state::transfers::transfers_dir(cache);
    if (auto ec = new_file::make_private_dirs(folder)) return failed(folder, ec);
    // Partial downloads are nobody else's business: a real folder of ours,
    // closed to others.
    struct stat meta{};
    if (::lstat(folder.c_str(), &meta) != 0) return failed(folder, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(meta.st_mode) || meta.st_uid != ::geteuid()) {
      return failed(folder, std::make_error_code(std::errc::permission_denied));
    }
    if ((meta.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
      return failed(folder, std::error_code(errno, std::generic_category()));
    }
    std::error_code ec;
    const auto len = fs::file_size(part, ec);
    return ec ? 0 : len;
  };
  auto op = rt::run_blocking(std::move(job));
  const auto prepared = co_await std::move(op);
  if (!prepared) {
    files::put_back(*st, *id, std::move(taken));
    co_return std::unexpected(cmd::CmdErr("io_error", prepared.error()));
  }
  const std::uint64_t resume = *prepared;
  const fs::path dest = *dir / *safe;
  TransferEntry::Receiving receiving{pending.from, *safe,   part, meta, dest, pending.size_bytes, pending.peer_key,
                                     resume,       pending.hash};
  (void)st->transfers.insert(*id, TransferEntry{std::move(receiving)});
  // The accept goes to the device that offered, whichever device the nick
  // last used, and is answered by what that device answers.
  auto accepting = files::accept_and_wait(st, files::AcceptTo{*id, cmd.transfer_id, pending.peer_key, pending.from,
                                                              resume, dest});
  co_return co_await std::move(accepting);
}

rt::Task<Outcome> handle(StatePtr st, c::FileReject cmd) {
  auto id = files::parse_transfer_id(cmd.transfer_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto taken = st->transfers.erase(*id);
  const auto* offer = taken ? std::get_if<TransferEntry::Pending>(&taken->value) : nullptr;
  if (offer == nullptr) {
    files::put_back(*st, *id, std::move(taken));
    co_return std::unexpected(files::no_offer(cmd.transfer_id));
  }
  // The offering device hears the answer, not whichever device the nick
  // last used.
  auto rejecting = files::to_tunnel(st, offer->peer_key, offer->from,
                                    peer::PeerMessage(peer::msg::FileReject{*id, "declined"}));
  co_await std::move(rejecting);
  co_return CmdResponse(resp::FileRejectOk{cmd.transfer_id});
}

rt::Task<Outcome> handle(StatePtr st, c::FileCancel cmd) {
  auto id = files::parse_transfer_id(cmd.transfer_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // A failed send is only cleared from the list: the peer has nothing of it.
  if (st->failed_sends.remove(*id)) co_return CmdResponse(resp::FileCancelOk{cmd.transfer_id});
  auto taken = st->transfers.erase(*id);
  if (taken) {
    std::string nick;
    // The transfer's own device: the offerer, or the key that accepted.
    std::optional<PeerKey> key;
    if (const auto* p = std::get_if<TransferEntry::Pending>(&taken->value)) {
      nick = p->from;
      key = p->peer_key;
    } else if (const auto* r = std::get_if<TransferEntry::Receiving>(&taken->value)) {
      nick = r->peer;
      key = r->peer_key;
      auto job = [part = r->part_path, meta = r->meta_path] {
        std::error_code ec;
        fs::remove(part, ec);
        fs::remove(meta, ec);
      };
      auto op = rt::run_blocking(std::move(job));
      co_await std::move(op);
    } else if (auto* s = std::get_if<TransferEntry::Sending>(&taken->value)) {
      nick = s->peer;
      key = s->accepted_by ? s->accepted_by : st->peer_key_for_nick(nick);
      if (s->cancel && *s->cancel) (void)s->cancel->send(state::transfers::Cancel{});
    }
    if (key) {
      auto cancelling = files::to_tunnel(st, *key, nick, peer::PeerMessage(peer::msg::FileCancel{*id}));
      co_await std::move(cancelling);
    }
  }
  st->publish_own(tosk_protocol::wire::WireEvent(
      tosk_protocol::wire::WireEvent::FileError{cmd.transfer_id, "transfer cancelled"}));
  co_return CmdResponse(resp::FileCancelOk{cmd.transfer_id});
}

rt::Task<Outcome> handle(StatePtr st, c::NetDiag) {
  if (!st->tunnels.is_set()) {
    co_return std::unexpected(
        cmd::CmdErr("p2p_unavailable", "p2p transport is not running (UDP bind failed at startup)"));
  }
  auto t = *st->tunnels.get();
  auto diagnosing = t->diagnostics();
  auto report = co_await std::move(diagnosing);
  co_return CmdResponse(resp::NetDiag{std::move(report)});
}

}  // namespace tosk_daemon::handlers
