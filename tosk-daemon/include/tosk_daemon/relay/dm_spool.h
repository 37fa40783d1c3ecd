// Direct messages the user was told are on their way, kept on disk until a
// peer or the relay has taken them: one file per message in the spool folder
// (0600, written whole and renamed into place), removed once the message is
// sent. A stop or a crash leaves here exactly what still has to go, and the
// next start sends it again.
//
// The time stamp is part of the message: every copy is sealed with it, so a
// receiver that already filed the message (a direct copy, or a relay copy
// that arrived before a crash) files the resend as the same record. Once
// sealed for the relay, the file keeps the envelope of every device that may
// still get a copy: a copy sent after a restart is the same bytes.
//
// The format: "tosk-outgoing-dm-2\n", the time stamp (8 bytes, least
// significant first), the nick and the text (each an 8-byte length, then its
// bytes), the count of envelopes (8 bytes), each a device key (32 bytes) and
// its encoded envelope (8-byte length, bytes), then the first 16 bytes of
// the BLAKE3 of all before. Files of the first format ("tosk-outgoing-dm-1\n",
// no envelopes) still load.
//
// Each message is its own file, so callers never touch the same one; the
// count of messages on their way sits behind a mutex. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/error.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/sealed_records.h"
#include "tosk_protocol/time.h"

namespace tosk_daemon::dm_spool {

namespace fs = std::filesystem;

// One device's envelope of the message, as sealed once.
struct SpooledCopy {
  tosk_protocol::PeerKey device;
  tosk_protocol::SealedDm sealed;
  friend bool operator==(const SpooledCopy&, const SpooledCopy&) = default;
};

struct SpooledDm {
  std::string key;  // the file's name; empty when the message is not on disk
  std::string nick;
  std::string text;
  tosk_protocol::TimestampMs ts = 0;
  std::vector<SpooledCopy> copies;  // none until it was sealed for the relay
  friend bool operator==(const SpooledDm&, const SpooledDm&) = default;
};

// The bytes of one file (the key is the file's name, not stored), and back;
// none for anything cut, altered or not a spool file.
tosk_protocol::Bytes encode(const SpooledDm& dm);
std::optional<SpooledDm> decode(tosk_protocol::ByteView bytes);
// The recipient of a file that does not decode, as far as its bytes still
// read up to it (the checksum is not looked at); none when they do not.
std::optional<std::string> damaged_recipient(tosk_protocol::ByteView bytes);

// When the message in a file named `name` was written: the time stamp its
// name begins with (16 hex digits, then "-"); none for any other name.
std::optional<tosk_protocol::TimestampMs> written_at(std::string_view name);

// A message file found damaged: never sent, set aside for the user.
struct DamagedDm {
  std::string file;                 // its name in the folder
  std::optional<std::string> nick;  // the recipient, when it still reads
  fs::path aside;                   // where it is now
  std::optional<tosk_protocol::TimestampMs> written;  // from its name
  friend bool operator==(const DamagedDm&, const DamagedDm&) = default;
};

// The folder of waiting messages and which of them this process still has
// on its way.
class Spool {
 public:
  explicit Spool(fs::path dir) : dir_(std::move(dir)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Writes a new file for the message (the folder made 0700 when missing)
  // and returns its key. On failure nothing is left behind.
  tosk_protocol::Result<std::string> put(const std::string& nick, const std::string& text,
                                         tosk_protocol::TimestampMs ts);
  // Writes `dm` whole over its file `dm.key` (its envelopes now kept); the
  // old file stays on failure.
  tosk_protocol::Status rewrite(const SpooledDm& dm);
  // The latest time stamp a message in the folder was written at (damaged
  // ones included), from the files' names; 0 for none.
  tosk_protocol::TimestampMs latest_ts() const;

  // Removes the message's file; an empty key or a missing file is no error.
  // A failure is logged: the message would be sent again at the next start.
  void remove(const std::string& key);
  // The message is no longer on its way in this process; its file stays,
  // and the next start loads it again.
  void release(const std::string& key);

  // Every message waiting in the folder, oldest first, now counted as on its
  // way. A file that does not decode is renamed aside (".bad") and logged, so
  // it is neither sent nor lost; `take_damaged` then names it.
  std::vector<SpooledDm> load();
  // The damaged files the loads set aside since the last call: the user must
  // hear that these messages were not sent.
  std::vector<DamagedDm> take_damaged();

  // How many messages put or loaded are not removed yet.
  std::size_t on_their_way() const;
  const fs::path& dir() const { return dir_; }

 private:
  const fs::path dir_;
  mutable std::mutex mu_;
  std::set<std::string> live_;       // guarded by mu_
  std::vector<DamagedDm> damaged_;  // guarded by mu_
};

}  // namespace tosk_daemon::dm_spool
