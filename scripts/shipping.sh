# shellcheck shell=bash
# What users get, tested as they would use it. Source after scripts/env.sh (vesk_setup done):
#   vesk_consumer_test BUILD  installs the library from the CMake tree BUILD into a temporary
#                             prefix, builds the C++ example host (examples/cpp) against the
#                             installed package alone, runs it, and links it once more through
#                             the pkg-config file;
#   vesk_subproject_test      builds the same host with Vesk as a subproject (tests/subproject);
#   vesk_wheel_test           builds the wheel, repairs it with auditwheel so that ICU travels
#                             inside it, installs it into a fresh virtual environment, checks
#                             what it installed there and that the module finds ICU inside the
#                             wheel, and runs the Python tests there.

# Lines the example host prints on a good run: the race's loser, __end, the last line.
VESK_HOST_EXPECTED=(
  "air 10 cut short"
  "wait 3 finished"
  "vent shut"
  "say parked, target 18"
  "done after "
)

# vesk_check_mission EXE: runs the second example host, which checks the rest of the API itself
# (shared registrations, trace hook, strands, save and restore, limits, interrupt()).
vesk_check_mission() {
  local out
  out=$("$1") || vesk_die "the mission example failed; it printed:"$'\n'"$out"
  [[ $out == *"mission done"* ]] || vesk_die "the mission example did not finish; it printed:"$'\n'"$out"
}

# vesk_check_host_run EXE: runs the example host and checks what it printed.
vesk_check_host_run() {
  local exe=$1 out line
  out=$("$exe" --rate 0) || vesk_die "the example host failed: $out"
  for line in "${VESK_HOST_EXPECTED[@]}"; do
    [[ $out == *"$line"* ]] || vesk_die "the example host did not print '$line'; it printed:"$'\n'"$out"
  done
  # Stopped by the host: the actions in progress are terminated, then __end runs.
  out=$("$exe" --rate 0 --stop-after 8) || vesk_die "the example host failed when stopped: $out"
  [[ $out == *"air 10 cut short"*"say parked, target 21"* ]] ||
    vesk_die "the stopped run did not terminate the airing and run __end; it printed:"$'\n'"$out"
  # Scripts with errors: every error printed, exit status 1. A syntax error carries its line;
  # the host's checks reject the calls they do not accept.
  vesk_check_host_errors "$exe" 1 $'use $temperature;\nheat 1;\nsay (1 + ;\n' "[line 3]" "at line 3, column 10"
  vesk_check_host_errors "$exe" 1 $'heat;\nopen door;\n$temperature = 3;\n' "usage: heat TICKS;" "usage: open vent;" \
    "'temperature' not settable"
  # A run-time error (an action given a text), with its place in the script.
  vesk_check_host_errors "$exe" 2 $'wait 1;\nheat "hot";\n' "heat takes a number of ticks" "at line 2, column 1"
}

# vesk_check_host_errors EXE STATUS SCRIPT TEXT...: the host exits with STATUS on SCRIPT and
# prints every TEXT.
vesk_check_host_errors() {
  local exe=$1 want=$2 script status=0 out text
  script=$(mktemp)
  printf '%s' "$3" >"$script"
  shift 3
  out=$("$exe" --rate 0 "$script") || status=$?
  rm -f -- "$script"
  ((status == want)) || vesk_die "the example host should fail with status $want on a bad script, not $status: $out"
  for text in "$@"; do
    [[ $out == *"$text"* ]] || vesk_die "the example host did not print '$text' for a bad script; it printed:"$'\n'"$out"
  done
}

vesk_consumer_test() {
  local build=$1 scratch
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064  # expand now: the trap runs after this function's locals are gone
  trap "rm -rf -- '$scratch'; trap - RETURN" RETURN
  local prefix="$scratch/prefix" host="$scratch/host"

  vesk_step "Installing the library into a temporary prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local library
  library=$(find "$prefix" -name libvesk.a -print -quit)
  [[ -n $library ]] || vesk_die "cmake --install put no libvesk.a under $prefix"
  printf '    %s: %s bytes; headers: %s\n' "${library#"$prefix"/}" "$(stat -c %s "$library")" \
    "$(find "$prefix/include/vesk" -name '*.h' | wc -l)"

  vesk_step "Building the C++ example host against the installed package"
  local started=$SECONDS
  cmake -S "$VESK_ROOT/examples/cpp" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_PREFIX_PATH=$prefix" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Wshadow" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$host"
  printf '    configured and built in %d s\n' $((SECONDS - started))
  vesk_check_host_run "$host/vesk_greenhouse"
  vesk_check_mission "$host/vesk_mission"

  # The pkg-config file links the same object without CMake.
  local pc_dir
  pc_dir=$(dirname "$(find "$prefix" -name vesk.pc -print -quit)")
  local objects=("$host"/CMakeFiles/vesk_greenhouse.dir/*.o)
  local flags
  flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs vesk) || vesk_die "pkg-config does not resolve vesk"
  [[ $(realpath "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir vesk)") == "$prefix/include" ]] ||
    vesk_die "pkg-config's include directory is not the installed one: $flags"
  # shellcheck disable=SC2086  # the flags are words
  g++ -o "$host/by_pkg_config" "${objects[@]}" $flags || vesk_die "linking with pkg-config's flags failed: $flags"
  "$host/by_pkg_config" --rate 0 >/dev/null || vesk_die "the host linked with pkg-config's flags failed"
}

vesk_subproject_test() {
  local build="$VESK_ROOT/build-subproject"
  # Unoptimised: the point is how the build fits together, and it compiles the core afresh.
  local source="$VESK_ROOT/tests/subproject"
  if ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$build/CMakeCache.txt" 2>/dev/null; then
    rm -rf -- "$build"
    vesk_step "Configuring build-subproject"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  fi
  vesk_build "$build"
  vesk_check_host_run "$build/greenhouse/vesk_greenhouse"
  vesk_check_mission "$build/greenhouse/vesk_mission"
}

# vesk_check_wheel_files PYTHON: the installed raviru distribution of PYTHON's environment put
# nothing into site-packages but the module, the packages vesk and raviru-stubs, the libraries
# auditwheel added (raviru.libs) and its dist-info, and nothing outside it but the `vesk` command.
# site-packages is shared with every other package: a stray `lib/` or `include/` at its root is
# everybody's.
vesk_check_wheel_files() {
  "$1" - <<'EOF' || vesk_die "the wheel installs more than it should (above)"
import importlib.metadata, os, sys, sysconfig

dist = importlib.metadata.distribution("raviru")
site = os.path.normpath(dist.locate_file(""))
wanted = {
    "raviru" + sysconfig.get_config_var("EXT_SUFFIX"),
    "vesk",
    "raviru-stubs",
    "raviru.libs",
    f"raviru-{dist.version}.dist-info",
}
top, outside = set(), set()
for file in dist.files:
    path = os.path.normpath(file.locate())
    if os.path.commonpath([path, site]) == site:
        top.add(os.path.relpath(path, site).split(os.sep)[0])
    else:
        outside.add(os.path.relpath(path, sys.prefix))
problems = [f"site-packages/{name}: not the package's" for name in sorted(top - wanted)]
problems += [f"site-packages/{name}: missing" for name in sorted(wanted - top)]
problems += [f"{name}: outside site-packages" for name in sorted(outside - {"bin/vesk"})]
if problems:
    sys.exit("\n".join(problems))
print(f"    {len(dist.files)} files, in site-packages: {', '.join(sorted(top))}; and {', '.join(sorted(outside))}")
EOF
}

vesk_wheel_test() {
  local scratch
  scratch=$(mktemp -d)
  # shellcheck disable=SC2064  # expand now: the trap runs after this function's locals are gone
  trap "rm -rf -- '$scratch'; trap - RETURN" RETURN

  # The same settings and build tree as vesk_install_module: nothing is compiled again.
  vesk_step "Building the wheel and repairing it with auditwheel"
  "$VESK_VENV_PYTHON" -m pip wheel --disable-pip-version-check --progress-bar off -q \
    --no-build-isolation --no-deps -w "$scratch/dist" "${VESK_MODULE_SETTINGS[@]}" "$VESK_ROOT" ||
    vesk_die "pip could not build the wheel"
  local built repaired
  built=$(find "$scratch/dist" -name 'raviru-*.whl' -print -quit)
  [[ -n $built ]] || vesk_die "pip wheel made no raviru wheel"
  # auditwheel picks the oldest manylinux the module's symbol versions allow.
  auditwheel repair -w "$scratch/wheelhouse" "$built" >"$scratch/repair.log" 2>&1 ||
    vesk_die "auditwheel could not repair the wheel: $(cat "$scratch/repair.log")"
  repaired=$(find "$scratch/wheelhouse" -name 'raviru-*.whl' -print -quit)
  [[ -n $repaired ]] || vesk_die "auditwheel made no wheel: $(cat "$scratch/repair.log")"
  printf '    %s: %s bytes (as built: %s bytes)\n' "$(basename "$repaired")" "$(stat -c %s "$repaired")" \
    "$(stat -c %s "$built")"

  vesk_step "Installing the repaired wheel into a fresh virtual environment"
  local venv="$scratch/venv" started
  "$VESK_BASE_PYTHON" -m venv "$venv" || vesk_die "could not create a virtual environment with $VESK_BASE_PYTHON"
  # The wheel alone first (it needs nothing outside its extras), timed as a user would see it.
  started=$(date +%s.%N)
  "$venv/bin/python" -m pip install --disable-pip-version-check --progress-bar off -q --no-deps "$repaired" ||
    vesk_die "pip could not install the repaired wheel"
  printf '    installed in %s s\n' "$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }")"
  vesk_check_wheel_files "$venv/bin/python"

  vesk_step "Running the Python tests against the repaired wheel in a fresh virtual environment"
  # The test tools, and the extras the tests use.
  "$venv/bin/python" -m pip install --disable-pip-version-check --progress-bar off -q \
    -r "$VESK_ROOT/requirements.txt" "$repaired[pygments,lsp]" ||
    vesk_die "pip could not install the repaired wheel"
  local module
  module=$("$venv/bin/python" -c 'import raviru; print(raviru.__file__)')
  [[ $module == "$venv/"* ]] || vesk_die "raviru was not imported from the fresh environment: $module"
  # Every ICU library the module loads comes from the wheel (auditwheel puts them in raviru.libs/).
  local icu
  icu=$(ldd "$module" | grep -i 'libicu') || vesk_die "the module does not link ICU at all: $(ldd "$module")"
  if grep -v -- "$venv/.*/raviru\.libs/" <<<"$icu"; then
    vesk_die "the module resolves ICU outside the wheel (above)"
  fi
  sed 's/^[[:space:]]*/    /' <<<"$icu"
  local status=0
  (cd "$scratch" && "$venv/bin/python" -m pytest -p no:cacheprovider -q "$VESK_ROOT/tests/python") || status=$?
  ((status == 0)) || vesk_die "the Python tests failed against the repaired wheel (status $status)"
}
