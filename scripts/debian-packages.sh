# Sourced, not run, by the scripts that need Debian packages (scripts/, stress/, bench/).
#
# missing_debian_packages <package>...: prints those of the packages that are not installed,
# one a line.
missing_debian_packages() {
  local package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || printf '%s\n' "$package"
  done
}

# install_debian_packages <package>...: installs those of the packages that are not installed,
# with apt-get. Returns 0 when all are there afterwards. Without root it only names the missing
# ones on standard error and returns 1, so that the caller can stop.
install_debian_packages() {
  local missing
  mapfile -t missing < <(missing_debian_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Run this command as root (or with sudo) so that they can be installed." >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
