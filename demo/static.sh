#!/bin/sh
# Runs tote on a small sample Static outbound, made afresh on every run, and
# shows what a sysop wants to see: the console report, the destination's
# files, the log and what is left in the outbound.
#
#   sh demo/static.sh path/to/tote scratch-directory
set -eu
TOTE=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
DEMO=$2

rm -rf "$DEMO"
mkdir -p "$DEMO"
DEMO=$(cd "$DEMO" && pwd)
OUT=$DEMO/bt/outbound
mkdir -p "$OUT/01180001.PNT" "$DEMO/bt/outbound.003" "$DEMO/files" "$DEMO/to-node"
cd "$DEMO"

# The system is 2:280/5@fidonet; its outbound is bt/outbound (zone 2) with
# bt/outbound.003 for zone 3.
cat > tote.ctl <<EOF
; Sample configuration of the demo
Address  2:280/5@fidonet
Mode     Static
Outpath  fidonet $OUT
Log      $DEMO/tote.log
EOF

# For 2:280/1: a crash packet and a normal one, and a flow file with all
# three line forms: sent and kept, sent then truncated ("#": the ARCmail
# bundle), sent then deleted ("^"), and a file that is missing.
printf 'crash packet for 2:280/1\n' > "$OUT/01180001.CUT"
printf 'normal packet for 2:280/1\n' > "$OUT/01180001.OUT"
printf 'ARCmail bundle of Monday for 2:280/1\n' > "$OUT/00000004.MO1"
printf 'the nodelist\n' > files/nodelist.zip
printf 'a file to send once\n' > files/once.zip
printf '%s\r\n' "$DEMO/files/nodelist.zip" "#$OUT/00000004.MO1" "^$DEMO/files/once.zip" \
    "^$DEMO/files/missing.zip" > "$OUT/01180001.FLO"
# For its point 2:280/1.7: a hold packet in the point directory.
printf 'hold packet for 2:280/1.7\n' > "$OUT/01180001.PNT/00000007.HUT"
# For 3:100/7: a packet in the zone 3 directory.
printf 'packet for 3:100/7\n' > "$DEMO/bt/outbound.003/00640007.OUT"
# Another node's packet, which stays.
printf 'packet for 2:280/2\n' > "$OUT/01180002.OUT"

show() {
    echo
    echo "=== $1"
}

show "The outbound before"
(cd bt && find . -type f | sort)
show "01180001.FLO before"
cat "$OUT/01180001.FLO"

show "tote 2:280/1 2:280/1.7 3:100/7 to-node"
status=0
TZ=${TZ:-UTC0} "$TOTE" 2:280/1 2:280/1.7 3:100/7 to-node || status=$?
echo "(exit status $status)"

show "The destination to-node"
ls -l to-node | sed 1d
show "The log tote.log"
cat tote.log
show "The outbound after"
(cd bt && find . -type f | sort)
show "01180001.FLO after (the line whose file is missing stays queued)"
cat "$OUT/01180001.FLO"
show "The bundle after (truncated)"
echo "00000004.MO1: $(wc -c < "$OUT/00000004.MO1") bytes"
