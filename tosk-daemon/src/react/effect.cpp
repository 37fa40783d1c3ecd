/*
 * Gives Effect its constructors, assignments and destructor out of line, each defaulted; the moves
 * are noexcept.
 */
#include "tosk_daemon/react/effect.h"

namespace tosk_daemon::react::effect {

Effect::Effect() = default;
Effect::Effect(const Effect&) = default;
Effect::Effect(Effect&&) noexcept = default;
Effect& Effect::operator=(const Effect&) = default;
Effect& Effect::operator=(Effect&&) noexcept = default;
Effect::~Effect() = default;

}  // namespace tosk_daemon::react::effect
