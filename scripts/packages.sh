# Sourced by the other scripts: makes sure the Debian packages the build
# needs are installed. As root it installs them; otherwise it prints the one
# apt-get line to run and stops.
orvex_packages="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev zlib1g-dev libunicorn-dev libssl-dev binutils-mingw-w64-x86-64 qt6-base-dev fonts-dejavu-core unzip"

orvex_missing_packages() {
  local missing="" p
  for p in $orvex_packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  echo "$missing"
}

orvex_ensure_packages() {
  local missing
  missing=$(orvex_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends $missing
  else
    echo "Some packages are missing. Run, as root:" >&2
    echo "  apt-get install -y$missing" >&2
    exit 1
  fi
}
