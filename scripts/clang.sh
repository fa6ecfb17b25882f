# Sourced by the build scripts. clang compiles the sanitizer and fuzz builds: at -O0 it takes about
# half the CPU of g++ for this tree, and its sanitizers come with libFuzzer.

# Sets CLANG (clang++) and CLANG_C (clang) to clang 16 or later, or both to "" when there is none
# (scripts/setup installs clang-16).
find_clang() {
  CLANG=""
  CLANG_C=""
  local candidate
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$candidate" >/dev/null 2>&1; then
      CLANG="$(command -v "$candidate")"
      CLANG_C="$(command -v "${candidate/clang++/clang}")"
      return 0
    fi
  done
}

# CMake keeps the first compiler it found in a build directory: one made with another compiler than
# the given C++ compiler starts afresh.
forget_other_compiler() {
  local dir="$1" cxx="$2"
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
}
