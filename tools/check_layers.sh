#!/bin/sh
# Checks that the folders of src/ include only downwards: a file in one folder
# may include headers of its own folder and of the folders listed before it,
# never of one listed after it. Nothing outside src/frame (tools/, tests/)
# includes a header of src/frame. Prints every offending include and exits 1
# when there is one; exits 0 when the layers are clean.
#
# Usage: tools/check_layers.sh [repository root]

# The layers, bottom-up.
LAYERS="sys container address message report msgbase queue config outbound transfer frame"

root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

rank() {
    i=0
    for layer in $LAYERS; do
        if [ "$layer" = "$1" ]; then
            echo $i
            return
        fi
        i=$((i + 1))
    done
    echo -1
}

status=0

for dir in src/*/; do
    folder=$(basename "$dir")
    own=$(rank "$folder")
    if [ "$own" -lt 0 ]; then
        echo "src/$folder: folder not in the layer list of $0"
        status=1
        continue
    fi
    # file:line:#include "target/..."
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' "$dir"*.h "$dir"*.cpp 2>/dev/null | {
        bad=0
        while IFS= read -r hit; do
            target=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"/]*\)\/.*$/\1/')
            other=$(rank "$target")
            if [ "$other" -lt 0 ] && [ -d "src/$target" ]; then
                echo "$hit: src/$target is not in the layer list"
                bad=1
            elif [ "$other" -gt "$own" ]; then
                echo "$hit: $folder includes $target, a layer above it"
                bad=1
            fi
        done
        exit $bad
    } || status=1
done

# The entry and the driver are the top: only src/frame itself includes them.
if grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"frame/' tools tests 2>/dev/null; then
    echo "the lines above include a header of src/frame from outside it"
    status=1
fi

[ $status -eq 0 ] && echo "layers: every include points down ($LAYERS)"
exit $status
