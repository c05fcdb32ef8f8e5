#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a given time:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGET one of fuzz_compile, fuzz_ir_run, fuzz_roundtrip,
# fuzz_restore, fuzz_tape (default: all five, one after the other). The corpus each run grows is
# kept in build-fuzz/corpus/TARGET and seeded from the tests and examples; inputs that crash or
# trip a sanitizer are written to build-fuzz/findings/TARGET/. Exits non-zero if any target found
# one. fuzz_tape is Python (fuzz/fuzz_tape.py: the tape reader and the replay's event reader,
# against the module installed into .venv); the others are libFuzzer targets built with clang.
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || vesk_die "usage: scripts/fuzz.sh [SECONDS] [TARGET...]"
shift $(($# > 0 ? 1 : 0))
targets=("$@")
((${#targets[@]} > 0)) || targets=(fuzz_compile fuzz_ir_run fuzz_roundtrip fuzz_restore fuzz_tape)
native=()
for target in "${targets[@]}"; do
  case $target in
    fuzz_compile | fuzz_ir_run | fuzz_roundtrip | fuzz_restore) native+=("$target") ;;
    fuzz_tape) ;;
    *) vesk_die "unknown fuzz target '$target' (fuzz_compile, fuzz_ir_run, fuzz_roundtrip, fuzz_restore, fuzz_tape)" ;;
  esac
done

# The fuzz preset builds with clang 19 (see CMakePresets.json), whose compiler runtime carries
# libFuzzer and the sanitizers; only the native targets need it.
if ((${#native[@]} > 0)); then
  VESK_FUZZ_CLANG=19
  VESK_DEBIAN_PACKAGES+=("clang-$VESK_FUZZ_CLANG" "libclang-rt-$VESK_FUZZ_CLANG-dev")
fi
vesk_setup

fuzz_build=$(vesk_preset_dir fuzz)
if ((${#native[@]} > 0)); then
  vesk_configure fuzz
  vesk_build fuzz "${native[@]}"
  vesk_step "Writing the seed corpora"
  "$VESK_VENV_PYTHON" "$VESK_ROOT/fuzz/seeds.py" "$fuzz_build/seeds"
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
command -v llvm-symbolizer >/dev/null 2>&1 && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
failed=()
for target in "${targets[@]}"; do
  corpus="$fuzz_build/corpus/$target"
  findings="$fuzz_build/findings/$target"
  mkdir -p "$corpus" "$findings"
  vesk_step "Fuzzing $target for $seconds s"
  if [[ $target == fuzz_tape ]]; then
    vesk_install_module
    # Its own seed (a tape it records); an uncaught exception is a finding, saved by the target.
    if ! "$VESK_VENV_PYTHON" "$VESK_ROOT/fuzz/fuzz_tape.py" "$seconds" "$findings" >"$fuzz_build/$target.log" 2>&1; then
      tail -n 20 "$fuzz_build/$target.log"
      failed+=("$target")
    else
      cat "$fuzz_build/$target.log"
    fi
    continue
  fi
  # One process (the machine may be shared); the inputs are scripts, so a few KiB is plenty.
  if ! "$fuzz_build/fuzz/$target" "$corpus" "$fuzz_build/seeds/$target" \
    -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$findings/" -print_final_stats=1 2>&1 | tee "$fuzz_build/$target.log" |
    grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::|Done [0-9]+ runs|==[0-9]+==ERROR|SUMMARY|artifact_prefix)'; then
    :
  fi
  if grep -qE '==[0-9]+== ?ERROR|^SUMMARY|Test unit written to' "$fuzz_build/$target.log"; then
    failed+=("$target")
  fi
done
if ((${#failed[@]} > 0)); then
  vesk_die "findings in: ${failed[*]} (inputs under build-fuzz/findings/, logs build-fuzz/TARGET.log)"
fi
vesk_step "No findings"
