# Sourced by scripts/bench and scripts/soak: the release build without the
# sanitizers, in build-bench/ (ZU_JOBS limits the parallel jobs).
#
#   zu_release_build [TARGET...]    all targets when none is named
zu_release_build() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZU_SANITIZE=OFF >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build build-bench -j "${ZU_JOBS:-$(nproc)}" --target "$@"
  else
    cmake --build build-bench -j "${ZU_JOBS:-$(nproc)}"
  fi
}
