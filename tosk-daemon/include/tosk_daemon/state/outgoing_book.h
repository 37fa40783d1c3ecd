// Direct messages on their way, from the send to the recipient's
// acknowledgement or the give-up: one record per message, known by its
// recipient's nick and its time stamp, which is unique across restarts (the
// send clock starts above every message left on disk) and is the id every
// acknowledgement of it names, over a tunnel or through the relay.
//
// Each record has one driver (outgoing/driver.h): it alone sends the copies
// and finishes the message, which removes its file. Everything else reaches a
// message through the book: the applier with an acknowledgement, the tunnel
// events, a stop and the sweeper with an event that wakes the driver.
//
// A relayed message is sealed once per device; every later copy is the same
// envelope, byte for byte, so a recipient that drops a replayed nonce sees
// it once and spends one one-time key on it. A recipient that has not opened
// a copy again (it filed the first) names it by the envelope's nonce id.
//
// One mutex over the map and every record's changing fields, held for one
// step: never across a wait, a publish or a file operation. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tosk_daemon/rt/asio.h"
#include "tosk_daemon/rt/latch.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/time.h"
#include "tosk_rt/wake.h"

namespace tosk_daemon::state {

// The id a recipient gives an envelope it has not opened: the first eight
// bytes of its nonce, least significant first.
std::uint64_t nonce_id(const tosk_protocol::SealedDm& sealed);

// One device's envelope, sealed once: every relay copy to it is these bytes.
struct SealedCopy {
  tosk_protocol::PeerKey device;
  tosk_protocol::SealedDm sealed;
  bool sent = false;   // handed to the relay at least once
  bool taken = false;  // the relay took a copy (pushed live or kept in the mailbox)
  bool done = false;   // nothing more goes to this device
  friend bool operator==(const SealedCopy&, const SealedCopy&) = default;
};

// What the driver of a message must hear of; several may wait at once (a
// bit each in `OutgoingFields::events`).
enum class OutgoingEvent : std::uint8_t {
  tunnel_up = 1,     // a tunnel to the recipient came up
  tunnel_ended = 2,  // the tunnel that took it closed, or its attempt was given up
  flush = 4,         // a stop: what waits for a tunnel goes through the relay now
};

// Where its driver has the message.
enum class OutgoingStage : std::uint8_t {
  starting,  // choosing the way
  tunnel,    // handed to a tunnel, waiting for its acknowledgement
  relay,     // relayed, copies going as the rule says
  held,      // waiting for the next tunnel (relaying off, or nothing to seal for)
};

// Collects what became of the messages an event moved on (a closed tunnel's,
// a given-up attempt's), for one notice once each has said.
struct EndReport {
  std::size_t count = 0;        // handed to the relay
  std::size_t once = 0;         // among those, sent once: no device of theirs is known to acknowledge
  std::size_t held = 0;         // relaying off: held for the next tunnel
  std::size_t unsealed = 0;     // nothing could be sealed for the relay: held
  bool grant_rejected = false;  // among those, a prekey grant failed its check
};

// Says, once every message an event moved on has said what became of it,
// what became of them all: none when the event moved none. The one who notes
// the event holds a part of its own until it has noted it everywhere, so the
// report cannot end early. Thread-safe.
struct EndReporter {
  using Done = std::function<void(const std::optional<EndReport>&)>;
  explicit EndReporter(Done done) : on_done(std::move(done)) {}
  // One more message owes its part (the book, as it notes the event).
  void expect_one();
  // One part; the last one runs `on_done` (outside the mutex).
  void add(const EndReport& part);

  std::mutex mu;
  std::size_t left = 1;   // guarded by mu; the noter's own part included
  std::size_t owed = 0;   // guarded by mu; messages told
  EndReport total;        // guarded by mu
  Done on_done;
};

// The fields of a record that change: read and written only through
// `OutgoingBook::with`, under the book's mutex.
struct OutgoingFields {
  std::string file;                    // its name among the outgoing files; empty when not on disk
  std::vector<SealedCopy> copies;      // empty until first sealed, in device order
  std::vector<tosk_protocol::PeerKey> tunnel_keys;  // keys of the tunnels that carried it
  OutgoingStage stage = OutgoingStage::starting;
  std::uint8_t events = 0;             // `OutgoingEvent`s not taken by the driver yet
  bool flushing = false;               // a stop waits for its relay copies' answers
  bool acknowledged = false;           // an acknowledgement named it
  bool answer_open = false;            // a send command waits for its answer
  // Acknowledged on a tunnel while the command waited: the applier told the
  // user it was delivered, and the command's answer says so too.
  bool delivered_told = false;
  // Told with the others `tunnel_ended` moved on; taken by the driver.
  std::shared_ptr<EndReporter> reporter;
};

// One message on its way.
struct OutgoingDm {
  OutgoingDm(rt::Executor ex, std::string nick, std::string text, tosk_protocol::TimestampMs ts);

  const std::string nick;  // the recipient, normalised
  const std::string text;
  const tosk_protocol::TimestampMs ts;  // its id
  rt::Latch acked;                      // fires when an acknowledgement names it
  const std::shared_ptr<rt::Wake> wake;  // its driver's

  OutgoingFields fields;  // guarded by the book's mutex
};

// An acknowledgement that named a message of the nick.
struct Acknowledged {
  tosk_protocol::TimestampMs ts = 0;  // the message's id
  bool first = false;                 // no acknowledgement named it before
  // The first one, while its command waited on the tunnel that took it: the
  // command now answers "delivered", and the caller tells so.
  bool answered = false;
};

class OutgoingBook {
 public:
  // Messages finished without an acknowledgement are remembered, this many
  // at most (the oldest forgotten first), so a late one is still published.
  static constexpr std::size_t remembered_finished = 1024;

  // Adds `m`; false when a message of the nick with its time stamp is on its
  // way already (it is never taken for a copy of that one).
  bool add(std::shared_ptr<OutgoingDm> m);
  // Removes `m` (its driver's end). One that went to the relay or a tunnel is
  // remembered for its late acknowledgement.
  void erase(OutgoingDm& m);

  std::shared_ptr<OutgoingDm> find(const std::string& nick, tosk_protocol::TimestampMs ts) const;
  std::vector<std::shared_ptr<OutgoingDm>> of_nick(const std::string& nick) const;
  std::vector<std::shared_ptr<OutgoingDm>> all() const;
  std::vector<std::string> nicks() const;
  std::size_t size() const;

  // Runs `f` on `m`'s changing fields under the mutex; `f` must not call
  // back into the book.
  template <class F>
  auto with(OutgoingDm& m, F&& f) {
    std::lock_guard lock(mu_);
    return f(m.fields);
  }
  template <class F>
  auto with(const OutgoingDm& m, F&& f) const {
    std::lock_guard lock(mu_);
    return f(std::as_const(m.fields));
  }

  // `nick`'s device `key` acknowledged `id`: the message of the nick whose
  // relayed copy to `key` it names (by the time stamp or the envelope's
  // nonce id), or whose tunnel to `key` carried it (by the time stamp). Its
  // latch fires and its driver wakes. None when it names nothing of `key`'s.
  // The first acknowledgement of a message on a tunnel whose command still
  // waits closes the answer (`answered`): in one step with the driver's own
  // answer, so the two never tell different stories.
  std::optional<Acknowledged> acknowledge(const std::string& nick, const tosk_protocol::PeerKey& key,
                                          std::uint64_t id);

  // Notes `event` for the records of `nick` at `stage` and wakes their
  // drivers; those records. With `reporter`, each of them that owes no
  // report yet owes it its part.
  std::vector<std::shared_ptr<OutgoingDm>> notify(const std::string& nick, OutgoingEvent event,
                                                  OutgoingStage stage,
                                                  std::shared_ptr<EndReporter> reporter = nullptr);
  // The same for every record at `stage`; `flush` also marks them flushing.
  std::vector<std::shared_ptr<OutgoingDm>> notify_all(OutgoingEvent event, OutgoingStage stage);
  // The events noted for `m` since the last call, and the reporter owed.
  std::pair<std::uint8_t, std::shared_ptr<EndReporter>> take_events(OutgoingDm& m);
  // How many records a stop still waits for.
  std::size_t flushing() const;

 private:
  struct Finished {
    std::string nick;
    tosk_protocol::TimestampMs ts = 0;
    std::vector<std::pair<tosk_protocol::PeerKey, std::uint64_t>> relayed;  // device, nonce id
    std::vector<tosk_protocol::PeerKey> tunnel_keys;
  };
  using Key = std::pair<std::string, tosk_protocol::TimestampMs>;
  void remember_locked(const OutgoingDm& m);

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<OutgoingDm>> live_;  // guarded by mu_
  std::deque<Finished> finished_;                    // guarded by mu_; oldest first
};

}  // namespace tosk_daemon::state
