#!/bin/sh
# The Home key's caller for c1-keyfilter, as root (the key filter in the
# compositor runs it for each Home press). It asks the gate to open the
# companion as Home and, on every refusal or failure, starts the stock Home
# launcher itself: whatever the gate answers, Home opens something.
#
#   c1-keyfilter-home.sh
#
# The token comes from the config token file, read at each press (a new
# arming writes a new one). `--home` takes up to about 8 s when luna-send
# hangs (its calls are bounded, see docs/c1-keyfilter.md); it is never cut
# short here, since it holds the effect lock and releases the UI itself.
# Prints the gate's reply and "home companion" or "home stock"; exit 0.
. "${0%/*}/vorsel-common.sh"
need_root
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-
keyfilter=$VORSEL_BIN/c1-keyfilter

token=$(sed -n 's/^token \([0-9a-f]\{32\}\)$/\1/p' "$KF_STATE/config" 2>/dev/null)
if [ -n "$token" ] && reply=$("$keyfilter" --home "$token"); then
    printf '%s\n' "$reply"
    echo "home companion"
    exit 0
fi
# home_refused, home_failed, effect_busy, recovery_busy, state_untrusted,
# config_invalid, descriptors_exhausted, no token or no program: stock Home.
printf '%s\n' "${reply:-no reply: no token in $KF_STATE/config}"
launch_stock_home || say "the stock Home launch failed too"
echo "home stock"
exit 0
