# Shared by the command-line tests: source it, set `tool`, call `expect`, end with `finish`.
failures=0

# expect NAME STATUS STDOUT STDERR INPUT ARGS... ; STDERR "*" matches any non-empty text.
expect() {
    local name="$1" status="$2" out="$3" err="$4" input="$5"
    shift 5
    local got_out got_err got_status=0
    got_out="$(mktemp)" got_err="$(mktemp)"
    printf '%s' "$input" | "$tool" "$@" >"$got_out" 2>"$got_err" || got_status=$?
    local ok=1
    [[ "$got_status" == "$status" ]] || ok=0
    [[ "$(cat "$got_out"; echo .)" == "$out." ]] || ok=0
    if [[ "$err" == "*" ]]; then [[ -s "$got_err" ]] || ok=0
    else [[ "$(cat "$got_err"; echo .)" == "$err." ]] || ok=0; fi
    if ((!ok)); then
        echo "FAIL $name: status $got_status" >&2
        echo "  stdout: $(cat "$got_out")" >&2
        echo "  stderr: $(cat "$got_err")" >&2
        failures=$((failures + 1))
    fi
    rm -f "$got_out" "$got_err"
}

finish() {
    if ((failures)); then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
}
