#!/usr/bin/env bash
# Runs every test of the project and exits non-zero on any failure:
#   1. the C++ tests, built with warnings as errors (build/);
#   2. the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/), where any sanitizer report fails the run, then the Python
#      tests against the module raviru built there with the same sanitizers;
#   3. the Python tests against the module raviru installed into .venv (with headless Chromium for
#      the timeline's browser tests, installed when missing), with those of the fleet on a local
#      Ray instance and a PostgreSQL server of their own (ray and psycopg come from the extra
#      raviru[fleet], Debian's postgresql is installed when missing);
#   4. what users get (scripts/shipping.sh): the C++ example host built against
#      the installed library and as a subproject, and the Python tests against
#      the repaired wheel in a fresh virtual environment.
# Sets up everything it needs on the way (see scripts/env.sh).
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
vesk_setup
# Ray and psycopg, for the fleet's tests: installed only through the module's extra raviru[fleet];
# the PostgreSQL server they start comes from Debian.
vesk_ensure_extra fleet
vesk_ensure_postgresql

vesk_configure release
vesk_build release
vesk_step "Running the C++ tests"
vesk_ctest release

# The C++ library as users get it: installed (a consumer build of examples/cpp), and embedded.
# shellcheck source=scripts/shipping.sh
source "$VESK_ROOT/scripts/shipping.sh"
vesk_consumer_test "$(vesk_preset_dir release)"  # the release tree just tested
vesk_subproject_test

# The sanitizers' options (any report ends the process with an error) come with the preset.
vesk_configure asan "-DPython_EXECUTABLE=$VESK_VENV_PYTHON"
vesk_build asan
vesk_step "Running the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
vesk_ctest asan

# The same tests of the module, against the sanitized build of it. Python itself is not built
# with the sanitizers, so their runtime must be loaded first, and Python's own memory, which it
# never frees at exit, is not checked for leaks. PYTHONMALLOC=malloc hands Python's objects to
# the checked allocator too, so that the binding's use of a freed object is caught.
vesk_step "Running the Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
asan_build=$(vesk_preset_dir asan)
asan_runtime=$(g++ -print-file-name=libasan.so)
[[ -f $asan_runtime ]] || vesk_die "the AddressSanitizer runtime of g++ is missing (looked for $asan_runtime)"
asan_python=(env "PYTHONPATH=$asan_build/python" "LD_PRELOAD=$asan_runtime" PYTHONMALLOC=malloc
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  "$VESK_VENV_PYTHON")
module=$("${asan_python[@]}" -c 'import raviru; print(raviru.__file__)')
[[ $module == "$asan_build/python/"* ]] || vesk_die "the sanitized module was not the one imported: $module"
status=0
# Not the tests that start Ray: its own programs and worker processes would inherit the preloaded
# sanitizer runtime; the fleet's code is pure Python and runs in the second run below. Nor those
# of the installed package: the module here comes from the build tree, and .venv's installation
# may be an older one until the second run installs it afresh.
"${asan_python[@]}" -m pytest -p no:cacheprovider -q -m "not ray and not installed" "$VESK_ROOT/tests/python" ||
  status=$?
((status == 0)) || vesk_die "the Python tests failed against the sanitized module (status $status)"

vesk_install_module
vesk_ensure_chromium
vesk_ensure_neovim
vesk_step "Running the Python tests"
status=0
"$VESK_VENV_PYTHON" -m pytest -p no:cacheprovider "$VESK_ROOT/tests/python" || status=$?
if ((status == 5)); then
  vesk_die "pytest found no tests in tests/python"
elif ((status != 0)); then
  exit "$status"
fi

vesk_wheel_test
vesk_step "Every C++ and Python test passed"
