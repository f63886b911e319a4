#!/bin/sh
# Runs tote on a copy of the bundled Hudson base demo/hudson/base (made by
# demo/hudson/make_base.py), made afresh on every run. Board 1 holds
# echomail; board 2, set with Board, is the netmail area: a normal message
# and a crash message with Kill/Sent for 2:280/1, and a message for 2:280/2.
# Shows the To names of the base before, the console report, the packet's
# messages as a sysop reads them (pktlist), the log and the base afterwards.
#
#   sh demo/hudson.sh path/to/tote path/to/pktlist scratch-directory
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/dynamic_common.sh"
demo_setup "$1" "$2" "$3"
mkdir -p "$DEMO/base"
cp "$HERE/hudson/base/"*.BBS "$DEMO/base/"
cd "$DEMO"

# The system is 2:280/5@fidonet; board 2 of its Hudson base is the queue.
demo_config "Outpath  Hudson $DEMO/base
Board    2"

# The index (number, board) and the to-index of the base, record by record.
records() {
    echo "MSGIDX.BBS (number, board):"
    n=$(($(wc -c < base/MSGIDX.BBS) / 3))
    i=0
    while [ $i -lt $n ]; do
        number=$(od -A n -v -t d2 -j $((i * 3)) -N 2 base/MSGIDX.BBS | tr -d ' ')
        board=$(od -A n -v -t u1 -j $((i * 3 + 2)) -N 1 base/MSGIDX.BBS | tr -d ' ')
        to=$(dd if=base/MSGTOIDX.BBS bs=1 skip=$((i * 36 + 1)) count=35 2>/dev/null | tr -d '\000')
        echo "  record $i: number $number, board $board, to-index \"$to\""
        i=$((i + 1))
    done
}

show "The Hudson base before"
records

demo_run
show "The base after (the crash message is deleted, the other for 2:280/1 is"
echo "=== marked Sent, the message for 2:280/2 and board 1 are untouched;"
echo "=== netmail.bbs lists the record written)"
records
echo "netmail.bbs: $(od -A n -v -t u2 base/netmail.bbs)"
