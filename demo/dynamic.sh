#!/bin/sh
# Runs tote on a copy of the bundled Msg netmail area demo/dynamic/netmail,
# made afresh on every run: a normal message and a crash message with
# Kill/Sent for 2:280/1, a file attach for it, and a message to someone else.
# Shows the area before, the console report, the packet's messages as a sysop
# reads them (pktlist), the log and the area afterwards.
#
#   sh demo/dynamic.sh path/to/tote path/to/pktlist scratch-directory
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/dynamic_common.sh"
demo_setup "$1" "$2" "$3"
cp -R "$HERE/dynamic/." "$DEMO/"
cd "$DEMO"

# The system is 2:280/5@fidonet; its netmail area is the queue.
demo_config "Outpath  Msg $DEMO/netmail"

show "The netmail area before"
"$PKTLIST" netmail/*.msg

demo_run
show "The netmail area after (the crash message is killed, the others for"
echo "=== 2:280/1 are marked Sent, the message to 2:280/2 is untouched)"
"$PKTLIST" netmail/*.msg
demo_files_after
