# Shared by the Dynamic demos (sourced, not run): the scratch directory made
# afresh from a bundled area, the configuration, and the run of tote with
# what it made. A demo sets TOTE, PKTLIST, HERE and DEMO from its arguments
# with demo_setup, then calls the functions below.

# demo_setup TOTE PKTLIST SCRATCH: absolute names of the programs, a fresh
# scratch directory (DEMO), which becomes the current directory.
demo_setup() {
    TOTE=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    PKTLIST=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
    DEMO=$3
    rm -rf "$DEMO"
    mkdir -p "$DEMO"
    DEMO=$(cd "$DEMO" && pwd)
}

# demo_config KEYWORD-LINES: tote.ctl of the system 2:280/5@fidonet, whose
# netmail area (given by the lines, Outpath and any more) is the queue.
demo_config() {
    {
        echo "; Sample configuration of the demo"
        echo "Address  2:280/5@fidonet"
        echo "Mode     Dynamic"
        printf '%s\n' "$1"
        echo "Log      $DEMO/tote.log"
    } > tote.ctl
}

show() {
    echo
    echo "=== $1"
}

# Runs tote for 2:280/1 into to-node and shows its status, the destination,
# the packets' messages as a sysop reads them and the log.
demo_run() {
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
}

# What is left in files/ (the attached report went over and was deleted).
demo_files_after() {
    show "files/ after (the attached report went over and was deleted)"
    if [ -n "$(ls files)" ]; then ls -l files | sed 1d; else echo "(empty)"; fi
}
