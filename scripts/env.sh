# shellcheck shell=bash disable=SC2034  # the variables are used by the scripts that source this file
# Shared set-up for scripts/demo.sh and scripts/test.sh. Source it; do not run it.
#
# vesk_setup brings a machine from nothing to a working build environment:
#   1. finds Python 3.13 or newer (on PATH, or installed by pyenv);
#   2. installs the Debian packages the build needs, only those missing;
#   3. creates the virtual environment .venv in the checkout and installs
#      requirements.txt into it, only when that file changed.
# The other functions build with CMake and install the Python module, each
# skipping work that a previous run already did.

set -euo pipefail

VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VESK_VENV="$VESK_ROOT/.venv"
VESK_JOBS=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages every build needs: the C++ compiler (with the sanitizer
# runtimes and binutils), ICU for text segmentation and GoogleTest; pkg-config
# (pkgconf) for the test of the installed pkg-config file.
VESK_DEBIAN_PACKAGES=(g++ libicu-dev libgtest-dev pkgconf)

# The CMake configurations are the presets of CMakePresets.json: `release` (build/, shared by the
# demo and the tests so that neither rebuilds what the other already built), `asan`
# (build-asan/) and `fuzz` (build-fuzz/).

vesk_step() { printf '==> %s\n' "$*"; }
vesk_die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# --- Python ---------------------------------------------------------------

# Prints the real path of a Python interpreter if "$1" runs and is 3.13 or newer.
vesk_python_version_ok() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1 &&
    "$1" -c 'import sys; print(sys.executable)' 2>/dev/null
}

# Sets VESK_BASE_PYTHON to the first Python 3.13+ found.
vesk_find_python() {
  local candidate found
  for candidate in python3.13 python3.14 python3.15 python3.16 python3.17 python3.18 python3.19 python3; do
    if command -v "$candidate" >/dev/null 2>&1 && found=$(vesk_python_version_ok "$candidate"); then
      VESK_BASE_PYTHON=$found
      return 0
    fi
  done
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  local versions=()
  if [[ -d $pyenv_root/versions ]]; then
    mapfile -t versions < <(find "$pyenv_root/versions" -mindepth 1 -maxdepth 1 -name '3.1[3-9]*' -printf '%f\n' | sort -V)
  fi
  for candidate in "${versions[@]}"; do
    candidate="$pyenv_root/versions/$candidate/bin/python3"
    if [[ -x $candidate ]] && found=$(vesk_python_version_ok "$candidate"); then
      VESK_BASE_PYTHON=$found
      return 0
    fi
  done
  vesk_die "Python 3.13 or newer is missing: none of python3.13 ... python3.19 or python3 on PATH is 3.13+," \
    "and there is none under $pyenv_root/versions. Install one (for example 'pyenv install 3.13') and run again."
}

# A Python from Debian itself needs its venv and development packages.
vesk_debian_python_packages() {
  local version
  case $VESK_BASE_PYTHON in
    /usr/bin/*)
      version=$("$VESK_BASE_PYTHON" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
      printf '%s\n' "python$version-venv" "python$version-dev"
      ;;
  esac
}

# --- Debian packages ------------------------------------------------------

vesk_debian_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

vesk_ensure_debian_packages() {
  local wanted=("$@") missing=() package
  if ! command -v dpkg-query >/dev/null 2>&1; then
    # Not a Debian system: the packages cannot be checked, only the compiler.
    command -v g++ >/dev/null 2>&1 || vesk_die "g++ is missing and this is not a Debian system; install a C++ compiler," \
      "ICU's development files and GoogleTest, then run again."
    return 0
  fi
  for package in "${wanted[@]}"; do
    vesk_debian_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0

  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      vesk_die "missing Debian packages: ${missing[*]}. Run as root, or install them with" \
        "'apt-get install ${missing[*]}', then run again."
    fi
  fi
  command -v apt-get >/dev/null 2>&1 || vesk_die "missing Debian packages: ${missing[*]}, and apt-get is not available."
  vesk_step "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q ||
    vesk_die "apt-get update failed; cannot install the missing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null ||
    vesk_die "apt-get could not install the missing Debian packages: ${missing[*]}"
  for package in "${missing[@]}"; do
    vesk_debian_installed "$package" || vesk_die "Debian package $package is still missing after apt-get install"
  done
}

# --- Headless browser -----------------------------------------------------

# The timeline tests draw pages in headless Chromium: Debian's `chromium`, installed with apt-get
# when missing. When it truly cannot be installed (not Debian, not root, apt-get failing) the run
# goes on and those tests skip with a message; once it is there, VESK_REQUIRE_CHROMIUM makes a
# missing browser a failure instead.
vesk_ensure_chromium() {
  if command -v chromium >/dev/null 2>&1; then
    export VESK_REQUIRE_CHROMIUM=1
    return 0
  fi
  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      vesk_step "Chromium is missing and cannot be installed without root: the browser tests will skip"
      return 0
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    vesk_step "Chromium is missing and apt-get is not available: the browser tests will skip"
    return 0
  fi
  vesk_step "Installing the Debian package chromium (for the timeline's browser tests)"
  export DEBIAN_FRONTEND=noninteractive
  if "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends chromium </dev/null &&
    command -v chromium >/dev/null 2>&1; then
    export VESK_REQUIRE_CHROMIUM=1
  else
    vesk_step "apt-get could not install chromium: the browser tests will skip"
  fi
}

# The language server's test drives it from a real client, headless Neovim: Debian's `neovim`
# (0.7 or newer has the built-in client), installed with apt-get when missing. As for Chromium,
# a machine where it cannot be installed skips that test with a message; once it is there,
# VESK_REQUIRE_NEOVIM makes a missing editor a failure instead.
vesk_ensure_neovim() {
  if command -v nvim >/dev/null 2>&1; then
    export VESK_REQUIRE_NEOVIM=1
    return 0
  fi
  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      vesk_step "Neovim is missing and cannot be installed without root: the editor client test will skip"
      return 0
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    vesk_step "Neovim is missing and apt-get is not available: the editor client test will skip"
    return 0
  fi
  vesk_step "Installing the Debian package neovim (for the language server's client test)"
  export DEBIAN_FRONTEND=noninteractive
  if "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends neovim </dev/null &&
    command -v nvim >/dev/null 2>&1; then
    export VESK_REQUIRE_NEOVIM=1
  else
    vesk_step "apt-get could not install neovim: the editor client test will skip"
  fi
}

# --- Virtual environment --------------------------------------------------

vesk_ensure_venv() {
  # A virtual environment holds its own path in its scripts: one that was
  # copied or moved, or that does not run Python 3.13+, is made anew.
  local home="$VESK_VENV/.vesk-home"
  if [[ -x $VESK_VENV/bin/python && -f $home && $(<"$home") == "$VESK_VENV" ]] &&
    vesk_python_version_ok "$VESK_VENV/bin/python" >/dev/null; then
    :
  else
    if [[ -e $VESK_VENV ]]; then
      vesk_step "Recreating the virtual environment .venv with $VESK_BASE_PYTHON"
      rm -rf -- "$VESK_VENV"
    else
      vesk_step "Creating the virtual environment .venv with $VESK_BASE_PYTHON"
    fi
    "$VESK_BASE_PYTHON" -m venv "$VESK_VENV" ||
      vesk_die "could not create a virtual environment with $VESK_BASE_PYTHON (is its venv module missing?)"
    printf '%s
' "$VESK_VENV" >"$home"
  fi

  local stamp="$VESK_VENV/.vesk-requirements"
  local want
  want=$({
    "$VESK_VENV/bin/python" -c 'import sys; print(sys.version)'
    cat "$VESK_ROOT/requirements.txt"
  } | sha256sum | cut -d' ' -f1)
  if [[ ! -f $stamp || $(<"$stamp") != "$want" ]]; then
    vesk_step "Installing the build and test requirements into .venv"
    "$VESK_VENV/bin/python" -m pip install --disable-pip-version-check --progress-bar off -q \
      -r "$VESK_ROOT/requirements.txt" ||
      vesk_die "pip could not install requirements.txt into .venv"
    printf '%s\n' "$want" >"$stamp"
  fi

  export VIRTUAL_ENV="$VESK_VENV"
  export PATH="$VESK_VENV/bin:$PATH"
  hash -r
  VESK_VENV_PYTHON="$VESK_VENV/bin/python"
}

# vesk_ensure_extra NAME: installs into .venv the requirements of the module's optional extra
# NAME, as pyproject.toml lists them (pip install 'raviru[NAME]' would install the same), only
# when that list changed since the last install or one of them cannot be found.
vesk_ensure_extra() {
  local name=$1 stamp="$VESK_VENV/.vesk-extra-$1" listed want requirements=()
  listed=$("$VESK_VENV_PYTHON" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"][sys.argv[2]]))' \
    "$VESK_ROOT/pyproject.toml" "$name") || vesk_die "pyproject.toml has no optional extra '$name'"
  mapfile -t requirements <<<"$listed"
  want=$({
    "$VESK_VENV_PYTHON" -c 'import sys; print(sys.version)'
    printf '%s\n' "$listed"
  } | sha256sum | cut -d' ' -f1)
  # The distributions named must still be there (packaging comes with the build requirements).
  if [[ -f $stamp && $(<"$stamp") == "$want" ]] && "$VESK_VENV_PYTHON" -c '
import sys, importlib.metadata, packaging.requirements
for line in sys.argv[1:]:
    importlib.metadata.version(packaging.requirements.Requirement(line).name)' "${requirements[@]}" 2>/dev/null; then
    return 0
  fi
  vesk_step "Installing the requirements of the extra raviru[$name] into .venv: ${requirements[*]}"
  rm -f -- "$stamp"
  "$VESK_VENV_PYTHON" -m pip install --disable-pip-version-check --progress-bar off -q "${requirements[@]}" ||
    vesk_die "pip could not install the requirements of the extra raviru[$name]: ${requirements[*]}"
  printf '%s\n' "$want" >"$stamp"
}

vesk_setup() {
  cd "$VESK_ROOT"
  vesk_find_python
  local packages=("${VESK_DEBIAN_PACKAGES[@]}")
  mapfile -t -O "${#packages[@]}" packages < <(vesk_debian_python_packages)
  vesk_ensure_debian_packages "${packages[@]}"
  vesk_ensure_venv
}

# --- Builds ---------------------------------------------------------------

# Prints one hash over the names and contents of every file under the given
# paths (relative to the checkout).
vesk_tree_hash() {
  (cd "$VESK_ROOT" && find "$@" -type f ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) |
    sha256sum | cut -d' ' -f1
}

# Removes the CMake tree DIR if it was made for another checkout (a copied or
# moved one) or with another generator than Ninja: CMake cannot reuse it.
vesk_drop_foreign_tree() {
  local cache="$1/CMakeCache.txt"
  [[ -f $cache ]] || return 0
  if ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$VESK_ROOT" "$cache" ||
    ! grep -qxF 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    rm -rf -- "$1"
  fi
}

# The build tree of a preset of CMakePresets.json.
vesk_preset_dir() {
  if [[ $1 == release ]]; then
    printf '%s\n' "$VESK_ROOT/build"
  else
    printf '%s\n' "$VESK_ROOT/build-$1"
  fi
}

# vesk_configure PRESET [ARGS...]: configures the build tree of PRESET, with the extra ARGS
# (what only this machine knows, such as a Python interpreter), unless it is already configured
# so. Later edits of the CMakeLists files are picked up by the build itself.
vesk_configure() {
  local preset=$1
  shift
  local dir
  dir=$(vesk_preset_dir "$preset")
  local stamp="$dir/.vesk-configured" want
  want=$({
    printf '%s\n' "$VESK_ROOT" "$(command -v cmake)" "$preset" "$@"
    cat "$VESK_ROOT/CMakePresets.json"
  } | sha256sum | cut -d' ' -f1)
  if [[ -f $dir/CMakeCache.txt && -f $stamp && $(<"$stamp") == "$want" ]]; then
    return 0
  fi
  vesk_drop_foreign_tree "$dir"
  vesk_step "Configuring ${dir#"$VESK_ROOT"/} (preset $preset)"
  rm -f -- "$stamp"
  (cd "$VESK_ROOT" && cmake --preset "$preset" "$@")
  printf '%s\n' "$want" >"$stamp"
}

# vesk_build PRESET|DIR [TARGET...]: builds the tree of a preset, or the CMake tree DIR (an
# absolute path), all targets when none is named.
vesk_build() {
  local tree=$1
  shift
  local targets=()
  (($# > 0)) && targets=(--target "$@")
  if [[ $tree == /* ]]; then
    vesk_step "Building ${tree#"$VESK_ROOT"/}${targets:+ (${*})}"
    cmake --build "$tree" -j"$VESK_JOBS" "${targets[@]}"
  else
    vesk_step "Building $(basename "$(vesk_preset_dir "$tree")")${targets:+ (${*})}"
    (cd "$VESK_ROOT" && cmake --build --preset "$tree" -j"$VESK_JOBS" "${targets[@]}")
  fi
}

# vesk_ctest PRESET: runs the C++ tests of the tree of PRESET.
vesk_ctest() {
  (cd "$VESK_ROOT" && ctest --preset "$1" -j"$VESK_JOBS")
}

# How the scripts build the module: warnings are errors, and the CMake tree is
# kept in build-python/ (a plain `pip install .` builds in a temporary
# directory instead), so that a reinstall rebuilds incrementally and the wheel
# of scripts/shipping.sh reuses what the install built.
VESK_MODULE_SETTINGS=(
  --config-settings=cmake.define.VESK_WERROR=ON
  "--config-settings=build-dir=$VESK_ROOT/build-python/{wheel_tag}"
)

# Builds and installs the Python module raviru into .venv when its sources
# changed since the last install.
vesk_install_module() {
  local stamp="$VESK_VENV/.vesk-module" want
  local settings=("${VESK_MODULE_SETTINGS[@]}")
  want=$({
    vesk_tree_hash include src python CMakeLists.txt pyproject.toml README.md
    printf '%s\n' "${settings[@]}"
  } | sha256sum | cut -d' ' -f1)
  if [[ -f $stamp && $(<"$stamp") == "$want" ]] && "$VESK_VENV_PYTHON" -c 'import raviru' 2>/dev/null; then
    return 0
  fi
  vesk_step "Building and installing the Python module raviru into .venv"
  rm -f -- "$stamp"
  local tree
  for tree in "$VESK_ROOT"/build-python/*/; do
    vesk_drop_foreign_tree "${tree%/}"
  done
  "$VESK_VENV_PYTHON" -m pip install --disable-pip-version-check --progress-bar off -q \
    --no-build-isolation --no-deps --force-reinstall "${settings[@]}" "$VESK_ROOT"
  printf '%s\n' "$want" >"$stamp"
}

# --- PostgreSQL -------------------------------------------------------------

# The fleet's tests start a PostgreSQL server of their own (initdb and pg_ctl of Debian's
# `postgresql`, on a private port and socket directory): installed with apt-get when missing.
# When it truly cannot be installed the run goes on and those tests skip with a message; once it is
# there, VESK_REQUIRE_POSTGRESQL makes a missing server a failure instead.
vesk_ensure_postgresql() {
  if compgen -G '/usr/lib/postgresql/*/bin/pg_ctl' >/dev/null; then
    export VESK_REQUIRE_POSTGRESQL=1
    return 0
  fi
  local sudo=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      vesk_step "PostgreSQL is missing and cannot be installed without root: the fleet's PostgreSQL tests will skip"
      return 0
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    vesk_step "PostgreSQL is missing and apt-get is not available: the fleet's PostgreSQL tests will skip"
    return 0
  fi
  vesk_step "Installing the Debian package postgresql (for the fleet's tests)"
  export DEBIAN_FRONTEND=noninteractive
  if "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends postgresql </dev/null &&
    compgen -G '/usr/lib/postgresql/*/bin/pg_ctl' >/dev/null; then
    export VESK_REQUIRE_POSTGRESQL=1
  else
    vesk_step "apt-get could not install postgresql: the fleet's PostgreSQL tests will skip"
  fi
}
