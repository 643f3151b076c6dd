// The broker's lease: --lease renews it within every 2000 ms, and
// --lease-reconnect TOKEN takes it up again within the grace after a lapse.
#pragma once

namespace keyfilter {

// With the state lock held and the config loaded; token is the
// --lease-reconnect argument, nullptr for --lease. Returns the exit status of
// its reply.
int lease_action(const char* reconnect_token);

}  // namespace keyfilter
