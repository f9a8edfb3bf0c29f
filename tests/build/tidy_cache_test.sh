#!/bin/bash
# scripts/tidy-cache: a clean result is reused, from another clone too; a
# finding is never cached; a change clang-tidy could see (code, a comment,
# a macro definition, the configuration, a flag) checks the file again.
#   tidy_cache_test.sh TIDY_CACHE CLANG_TIDY
set -u
wrapper=$1
real_tidy=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVEX_TIDY_CACHE=$work/cache

# clang-tidy that notes each check it makes (not --version, --dump-config).
cat >"$work/tidy" <<SH
#!/bin/sh
case "\$1" in --version | --dump-config) ;; *) echo run >>"$work/runs" ;; esac
exec "$real_tidy" "\$@"
SH
chmod +x "$work/tidy"

failures=0
mkclone() { # dir: a clone with a clean file and its configuration
    mkdir -p "$1"
    printf '%s\n' "Checks: '-*,readability-braces-around-statements'" \
        "WarningsAsErrors: '*'" >"$1/.clang-tidy"
    printf '%s\n' 'int sign(int x) {' '    if (x < 0) {' '        return -1;' '    }' \
        '    return 1;' '}' >"$1/a.cpp"
}
check() { # name, expected status, expected clang-tidy runs, root, flags...
    local name=$1 want=$2 want_runs=$3 root=$4
    shift 4
    rm -f "$work/runs"
    # Absolute paths, as CMake gives them.
    (cd "$root" && "$wrapper" --root="$root" "$work/tidy" --quiet "$root/a.cpp" -- \
        c++ -std=c++20 -I"$root" "$@" -o "$root/a.o" -c "$root/a.cpp") >"$work/out" 2>&1
    local got=$? runs
    runs=$( (wc -l <"$work/runs") 2>/dev/null || echo 0)
    if [ "$got" != "$want" ] || [ "$runs" != "$want_runs" ]; then
        echo "FAIL $name: status $got (want $want), clang-tidy ran $runs times (want $want_runs)"
        cat "$work/out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

a=$work/one/repo
b=$work/other/place/repo
mkclone "$a"
mkclone "$b"
check "first check runs clang-tidy" 0 1 "$a"
check "the same file again is a hit" 0 0 "$a"
check "another clone at another path is a hit" 0 0 "$b"
check "another flag checks again" 0 1 "$a" -DEXTRA=1
echo '// a note' >>"$a/a.cpp"
check "a comment checks again (NOLINT lives in comments)" 0 1 "$a"
echo '#define TWICE(x) x * 2' >>"$a/a.cpp"
check "an unused macro checks again" 0 1 "$a"
echo "CheckOptions: [{key: readability-braces-around-statements.ShortStatementLines, value: 1}]" \
    >>"$a/.clang-tidy"
check "a changed configuration checks again" 0 1 "$a"
printf '%s\n' 'int abs2(int x) {' '    if (x < 0)' '        return -x;' '    return x;' '}' >>"$a/a.cpp"
check "a finding fails" 1 1 "$a"
check "a finding is never cached" 1 1 "$a"
TARVEX_TIDY_CACHE=off check "off runs clang-tidy uncached" 1 1 "$a"

[ "$failures" = 0 ]
