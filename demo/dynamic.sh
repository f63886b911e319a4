#!/bin/sh
# Runs tote on a copy of the bundled Msg netmail area demo/dynamic/netmail,
# made afresh on every run: a normal message and a crash message with
# Kill/Sent for 2:280/1, a file attach for it, and a message to someone else.
# Shows the area before, the console report, the packet's messages as a sysop
# reads them (pktlist), the log and the area afterwards.
#
#   sh demo/dynamic.sh path/to/tote path/to/pktlist scratch-directory
set -eu
TOTE=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PKTLIST=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
DEMO=$3

rm -rf "$DEMO"
mkdir -p "$DEMO"
DEMO=$(cd "$DEMO" && pwd)
cp -R "$HERE/dynamic/." "$DEMO/"
cd "$DEMO"

# The system is 2:280/5@fidonet; its netmail area is the queue.
cat > tote.ctl <<CTL
; Sample configuration of the demo
Address  2:280/5@fidonet
Mode     Dynamic
Outpath  Msg $DEMO/netmail
Log      $DEMO/tote.log
CTL

show() {
    echo
    echo "=== $1"
}

show "The netmail area before"
"$PKTLIST" netmail/*.msg

show "tote 2:280/1@fidonet to-node"
status=0
TZ=${TZ:-UTC0} "$TOTE" 2:280/1@fidonet to-node || status=$?
echo "(exit status $status)"

show "The destination to-node"
ls -l to-node | sed 1d
for p in to-node/*.PKT; do
    show "The packet $p"
    "$PKTLIST" "$p"
done
show "The log tote.log"
cat tote.log
show "The netmail area after (the crash message is killed, the others for"
echo "=== 2:280/1 are marked Sent, the message to 2:280/2 is untouched)"
"$PKTLIST" netmail/*.msg
show "files/ after (the attached report went over and was deleted)"
if [ -n "$(ls files)" ]; then ls -l files | sed 1d; else echo "(empty)"; fi
