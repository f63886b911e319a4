#!/bin/sh
# Dynamic example: Tote on the bundled Msg netmail area demo/dynamic/netmail
# (a normal message, a crash message with Kill/Sent, a file attach and a
# message to someone else), run on a copy in a temporary directory.
#
#     sh demo/dynamic.sh path/to/tote path/to/pktlist
set -eu
tote=$(realpath "$1")
pktlist=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tote-demo-dynamic.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$here/dynamic/." "$work/"
cd "$work"
cat > tote.ctl <<CTL
Mode Dynamic
Address 2:280/5@fidonet
Outpath Msg $work/netmail
Log $work/tote.log
CTL

echo "=== Dynamic outbound: the netmail area $work/netmail"
"$pktlist" netmail/*.msg
echo
echo "=== tote 2:280/1@fidonet out"
TZ=${TZ:-UTC0} "$tote" 2:280/1@fidonet out || echo "(exit status $?)"
echo
echo "=== What Bob's node gets in out/"
ls -l out
echo
for p in out/*.PKT; do "$pktlist" "$p"; done
echo
echo "=== The netmail area afterwards (the crash message is killed, the others"
echo "=== for Bob are marked Sent, Carol's message is untouched)"
"$pktlist" netmail/*.msg
echo
echo "=== files/ afterwards (the attached report was sent and deleted)"
ls -l files
