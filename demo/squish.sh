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
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/dynamic_common.sh"
demo_setup "$1" "$2" "$3"
cp -R "$HERE/squish/." "$DEMO/"
cd "$DEMO"

# The system is 2:280/5@fidonet; its netmail area, a Squish base, is the queue.
demo_config "Outpath  Squish $DEMO/netmail"

show "The Squish base netmail before"
python3 "$HERE/squish_base.py" show netmail

demo_run
show "The base after (the crash message is killed onto the free chain, the"
echo "=== others for 2:280/1 are marked Sent, the message to 2:280/2 is untouched)"
python3 "$HERE/squish_base.py" show netmail
demo_files_after
