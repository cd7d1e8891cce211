# Shared by the scripts: the repository root, installing what is missing and
# building into build/. Source it, do not run it.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The packages of the lists named (files of scripts/, one a line) that are not
# installed yet, one a line.
missing_packages() {
  local list package
  for list in "$@"; do
    while read -r package; do
      package=${package%%#*}
      package=${package//[[:space:]]/}
      [ -n "$package" ] || continue
      if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" != "ii " ]; then
        echo "$package"
      fi
    done <"$repo/scripts/$list"
  done
}

# Installs the missing packages of the lists named: `packages` is what the
# program and its demonstration need, `test_packages` what the tests add.
# Does nothing (and needs no network) when all are there.
install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  # A fresh machine may have no package lists at all.
  "${sudo[@]}" apt-get update
  # Through env, as sudo drops the caller's environment.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)

# build/tarnik alone. A build folder that the test command set up keeps its
# tests configured (not built), as long as what they need is installed.
build_program() {
  local testing=OFF
  if grep -qs '^BUILD_TESTING:BOOL=ON$' "$repo/build/CMakeCache.txt" &&
     [ -z "$(missing_packages test_packages)" ]; then
    testing=ON
  fi
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING="$testing"
  cmake --build "$repo/build" --target tarnik -j "$jobs"
}

# The program and every test.
build_project() {
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
  cmake --build "$repo/build" -j "$jobs"
}
