# Sourced by run.sh, demo.sh and test.sh: they build in the clone and, for run.sh and demo.sh,
# start a window. Both belong to the person at the desktop, not to root acting for them.

# The account sudo (or doas) was called from, when this runs as root on someone's behalf.
calling_user() {
  [[ $(id -u) -eq 0 ]] || return 0
  local user=${SUDO_USER:-${DOAS_USER:-}}
  [[ -n $user && $user != root ]] && printf '%s' "$user"
  return 0
}

# A window started under sudo would run as root: outside the caller's session bus (no desktop
# notifications, no screen reader) and with root's settings.
refuse_window_under_sudo() {
  local script=$1 user
  user=$(calling_user)
  [[ -z $user ]] && return 0
  echo "Please run $script without sudo, as $user: it asks sudo itself, only to install missing" >&2
  echo "packages, and then builds and starts the panel as you, in your desktop session." >&2
  exit 1
}

# Root building in the caller's clone would leave files the caller can no longer change.
refuse_build_under_sudo() {
  local script=$1 root=$2 user
  user=$(calling_user)
  [[ -z $user || $(stat -c %U "$root") != "$user" ]] && return 0
  echo "Please run $script without sudo, as $user: it asks sudo itself, only to install missing" >&2
  echo "packages, and builds and tests in this clone as you." >&2
  exit 1
}

# Files an earlier run under sudo left in the clone stop the build with "Permission denied"
# somewhere deep in it; say so before starting.
require_own_tree() {
  local root=$1 uid foreign
  uid=$(id -u)
  [[ $uid -eq 0 ]] && return 0
  foreign=$(find "$root" -path "$root/.git" -prune -o ! -user "$uid" -printf '%u %p\n' -quit)
  [[ -z $foreign ]] && return 0
  echo "${foreign#* } belongs to ${foreign%% *}, not to you (an earlier run under sudo leaves such" >&2
  echo "files). Give the clone back to yourself and run again:" >&2
  echo "  sudo chown -R $(id -un): $root" >&2
  exit 1
}
