/*
 * Prints sign-in steps that point at the relay site in use. It also runs the redemption of a
 * one-time sign-in key as a blocking task, labelled as a "cli" device.
 */
#include "tosk_cli/login_text.h"

#include "tosk_cli/blocking_task.h"
#include "tosk_platform/update/source.h"
#include "tosk_protocol/display.h"

namespace tosk_cli::login {

report::Report instructions(const tosk_config::Env& env) {
  // The site of the relay in use, where the key is also redeemed.
  const std::string site = tosk_platform::update::relay_url::resolve(std::nullopt, env);
  return report::lines_report({"to sign this machine in:",
                               "  1. open " + tosk_protocol::escape_display(site) + " and sign in",
                               "  2. pick the nick this machine should use",
                               "  3. choose \"sign in a device\" and copy the key it shows once",
                               "  4. run: tosk <key>",
                               "",
                               "the key works once and expires in 15 minutes; mint another for another machine."});
}

tosk_protocol::Result<tosk_platform::signin::Redeemed> redeem_task(std::string_view key,
                                                                    const tosk_config::Env& env) {
  // The key is captured as a view and env by reference, so both must stay valid while the task
  // runs; "join redeem task" labels the task.
  return blocking::run<tosk_platform::signin::Redeemed>(
      [key, &env] {
        return tosk_platform::signin::redeem(key, tosk_platform::signin::device_label("cli"), env);
      },
      "join redeem task");
}

}  // namespace tosk_cli::login
