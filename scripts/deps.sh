# Installs, with apt-get, whatever the build and the tests need and the
# machine lacks. Sourced by scripts/test and scripts/run.

# One package a line, sorted, so that additions merge cleanly.

ZU_PACKAGES=(
  build-essential
  ccache
  cmake
  dante-server
  dbus-bin
  dbus-daemon
  ffmpeg
  fonts-liberation2
  iproute2
  libavcodec-dev
  libbenchmark-dev
  libexpat1-dev
  libfreetype-dev
  libglib2.0-bin
  libglib2.0-dev
  libgmock-dev
  libgtest-dev
  libicu-dev
  libjpeg62-turbo-dev
  libopenh264-dev
  libopus-dev
  libpipewire-0.3-dev
  libpixman-1-dev
  libplist-dev
  libpng-dev
  libpsl-dev
  libpulse-dev
  libspdlog-dev
  libssl-dev
  libtiff-dev
  libwayland-dev
  libx11-dev
  libxdamage-dev
  libxext-dev
  libxfixes-dev
  libxi-dev
  libxkbcommon-dev
  libxrandr-dev
  libxss-dev
  libxtst-dev
  microsocks
  mutter
  nftables
  nginx-light
  ninja-build
  ocl-icd-opencl-dev
  opencl-c-headers
  openssh-server
  openssl
  opus-tools
  pipewire
  pipewire-pulse
  pkg-config
  pocl-opencl-icd
  publicsuffix
  pulseaudio
  pulseaudio-utils
  python3
  python3-crcmod
  python3-cryptography
  python3-numpy
  python3-pil
  python3-pyte
  python3-xlib
  rapidjson-dev
  tinyproxy
  wev
  wireplumber
  wl-clipboard
  wrk
  x11-utils
  x11-xserver-utils
  xclip
  xvfb
  xxd
  zlib1g-dev
)

zu_install_missing() {
  # One query for every package (one a package took seconds in all): the
  # installed ones are listed, the others (unknown ones too) are missing.
  local -A installed=()
  local package state
  while read -r package state; do
    [ "$state" != installed ] || installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${ZU_PACKAGES[@]}" 2>/dev/null || true)
  local missing=()
  for package in "${ZU_PACKAGES[@]}"; do
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
