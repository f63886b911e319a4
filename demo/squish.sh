#!/bin/sh
# Runs tote on a copy of the bundled Squish netmail area demo/squish/netmail
# (netmail.sqd and netmail.sqi, made by demo/squish_base.py), made afresh on
# every run: a normal message and a crash message with Kill/Sent for 2:280/1,
# a file attach for it, and a message to someone else. Shows the base before,
# the console report, the packet's messages as a sysop reads them (pktlist),
# the log and the base afterwards.
#
#   sh demo/squish.sh path/to/tote path/to/pktlist scratch-directory
set -eu
TOTE=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PKTLIST=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
DEMO=$3

rm -rf "$DEMO"
mkdir -p "$DEMO"
DEMO=$(cd "$DEMO" && pwd)
cp -R "$HERE/squish/." "$DEMO/"
cd "$DEMO"

# The system is 2:280/5@fidonet; its netmail area, a Squish base, is the queue.
cat > tote.ctl <<CTL
; Sample configuration of the demo
Address  2:280/5@fidonet
Mode     Dynamic
Outpath  Squish $DEMO/netmail
Log      $DEMO/tote.log
CTL

show() {
    echo
    echo "=== $1"
}

show "The Squish base netmail before"
python3 "$HERE/squish_base.py" show netmail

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
show "The base after (the crash message is killed onto the free chain, the"
echo "=== others for 2:280/1 are marked Sent, the message to 2:280/2 is untouched)"
python3 "$HERE/squish_base.py" show netmail
show "files/ after (the attached report went over and was deleted)"
if [ -n "$(ls files)" ]; then ls -l files | sed 1d; else echo "(empty)"; fi
