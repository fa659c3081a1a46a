# Installs, with apt-get, whatever the build and the tests need and the
# machine lacks. Sourced by scripts/test and scripts/run.

ZU_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libplist-dev rapidjson-dev
  libssl-dev zlib1g-dev libexpat1-dev libicu-dev libopenh264-dev libopus-dev
  python3 python3-cryptography python3-crcmod openssl xxd tinyproxy
)

zu_install_missing() {
  local missing=()
  local package
  for package in "${ZU_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
