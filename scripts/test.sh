#!/usr/bin/env bash
# Runs every test of the project and exits non-zero on any failure:
#   1. the C++ tests, built with warnings as errors (build/);
#   2. the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/), where any sanitizer report fails the run, then the Python
#      tests against the module raviru built there with the same sanitizers;
#   3. the Python tests against the module raviru installed into .venv;
#   4. what users get (scripts/shipping.sh): the C++ example host built against
#      the installed library and as a subproject, and the Python tests against
#      the repaired wheel in a fresh virtual environment.
# Sets up everything it needs on the way (see scripts/env.sh).
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
vesk_setup

vesk_configure "$VESK_MAIN_BUILD" "${VESK_MAIN_CMAKE_ARGS[@]}"
vesk_build "$VESK_MAIN_BUILD"
vesk_step "Running the C++ tests"
ctest --test-dir "$VESK_MAIN_BUILD" --output-on-failure --no-tests=error -j"$VESK_JOBS"

# The C++ library as users get it: installed (a consumer build of examples/cpp), and embedded.
# shellcheck source=scripts/shipping.sh
source "$VESK_ROOT/scripts/shipping.sh"
vesk_consumer_test "$VESK_ROOT/build"  # the release tree just tested
vesk_subproject_test

# Any sanitizer report ends the test process with an error. The variables are
# set for the build as well, since test discovery runs the test binaries.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan_build="$VESK_ROOT/build-asan"
# Debug keeps the assertions; -O1 makes the instrumented tests several times
# faster than -O0 and is what the sanitizers are meant to run with.
vesk_configure "$asan_build" \
  -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
  -DVESK_SANITIZE=ON \
  -DVESK_WERROR=ON \
  -DVESK_TESTS=ON \
  -DVESK_BENCH=OFF \
  -DVESK_EXAMPLES=OFF \
  -DVESK_PYTHON=ON \
  "-DPython_EXECUTABLE=$VESK_VENV_PYTHON"
vesk_build "$asan_build"
vesk_step "Running the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$asan_build" --output-on-failure --no-tests=error -j"$VESK_JOBS"

# The same tests of the module, against the sanitized build of it. Python itself is not built
# with the sanitizers, so their runtime must be loaded first, and Python's own memory, which it
# never frees at exit, is not checked for leaks. PYTHONMALLOC=malloc hands Python's objects to
# the checked allocator too, so that the binding's use of a freed object is caught.
vesk_step "Running the Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
asan_runtime=$(g++ -print-file-name=libasan.so)
[[ -f $asan_runtime ]] || vesk_die "the AddressSanitizer runtime of g++ is missing (looked for $asan_runtime)"
asan_python=(env "PYTHONPATH=$asan_build/python" "LD_PRELOAD=$asan_runtime" PYTHONMALLOC=malloc
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=0 "$VESK_VENV_PYTHON")
module=$("${asan_python[@]}" -c 'import raviru; print(raviru.__file__)')
[[ $module == "$asan_build/python/"* ]] || vesk_die "the sanitized module was not the one imported: $module"
status=0
"${asan_python[@]}" -m pytest -p no:cacheprovider -q "$VESK_ROOT/tests/python" || status=$?
((status == 0)) || vesk_die "the Python tests failed against the sanitized module (status $status)"
unset ASAN_OPTIONS UBSAN_OPTIONS

vesk_install_module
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
