/*
 * Logs why a sealed envelope was refused through the repeated-fault warner, with fields chosen to
 * fit each refusal kind.
 */
#include "tosk_daemon/react/open_refusal.h"

namespace tosk_daemon::react {

void log_refusal(state::RepeatedFaults& faults, const relay_seal::Refusal& why, std::string_view relay_from) {
  using Kind = relay_seal::Refusal::Kind;
  switch (why.kind) {
    // An envelope not addressed to this device is dropped silently, with no warning.
    case Kind::not_for_us:
      return;
    case Kind::unreadable:
      faults.warn("a sealed payload carried no readable envelope; dropping it", {{"claimed_from", relay_from}});
      return;
    case Kind::misaddressed:
      faults.warn("dropping a sealed envelope", {{"sealed_from", why.sealed_from},
                                                 {"relay_from", relay_from},
                                                 {"sealed_to", why.sealed_to},
                                                 {"refusal", why.check}});
      return;
    case Kind::closed_body:
      // Only whether a one-time prekey was involved is logged.
      faults.warn("a forward-secret envelope did not open; dropping it rather than surfacing ciphertext",
                  {{"had_one_time", why.had_one_time}});
      return;
  }
}

}  // namespace tosk_daemon::react
