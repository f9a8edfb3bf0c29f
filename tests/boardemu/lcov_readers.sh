#!/bin/sh
# Real readers of the tracefiles that boardemu --coverage and covmerge write:
# lcov and genhtml take them without a warning, and covmerge sums exactly
# as `lcov -a` does.
#   lcov_readers.sh BOARDEMU COVMERGE FIRMWARE.ELF SOURCE_DIR
set -eu
emu=$1
merge=$2
elf=$3
src=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
rc="--rc lcov_branch_coverage=1"

# Fails on a non-zero status and on any warning or error in the output.
quiet() {
    if ! out=$("$@" 2>&1); then
        echo "$out"
        echo "lcov_readers: failed: $*"
        exit 1
    fi
    if echo "$out" | grep -qiE "warning|error"; then
        echo "$out"
        echo "lcov_readers: complaints from: $*"
        exit 1
    fi
}

# Every record, with the source file it belongs to, in a stable order.
records() {
    awk '/^SF:/ { file = substr($0, 4) } /^(DA|FNDA|BRDA|FN):/ { print file " " $0 }' "$1" | sort
}

"$emu" --coverage "$dir/run.info" --step "call activate_row 9" "$elf" >/dev/null
"$emu" --coverage "$dir/stripped.info" --coverage-strip "$src/" "$elf" >/dev/null
grep -qx "FNDA:1,activate_row" "$dir/run.info" || { echo "lcov_readers: no call of activate_row"; exit 1; }
grep -qx "SF:src/main.cpp" "$dir/stripped.info" || { echo "lcov_readers: prefix not stripped"; exit 1; }

"$merge" -o "$dir/merged.info" "$dir/run.info" "$dir/stripped.info" "$dir/run.info"
quiet lcov $rc --summary "$dir/run.info"
quiet lcov $rc --summary "$dir/merged.info"
quiet genhtml --branch-coverage --demangle-cpp -o "$dir/html" "$dir/run.info"
test -s "$dir/html/index.html"
quiet lcov $rc -a "$dir/run.info" -a "$dir/stripped.info" -a "$dir/run.info" -o "$dir/by-lcov.info"
records "$dir/merged.info" >"$dir/ours"
records "$dir/by-lcov.info" >"$dir/lcovs"
if ! diff "$dir/lcovs" "$dir/ours"; then
    echo "lcov_readers: covmerge and lcov -a disagree (< lcov, > covmerge)"
    exit 1
fi
echo "lcov_readers: $(wc -l <"$dir/ours") records, lcov and genhtml content"
