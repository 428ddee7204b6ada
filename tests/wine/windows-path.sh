# Sourced by the Wine scripts here. windows_path PATH prints the name that a
# Windows program under Wine knows a Linux path by: Wine shows the Linux root
# as drive Z:. A relative path is taken from the current folder.
windows_path() {
  local path=$1
  case $path in /*) ;; *) path="$PWD/$path" ;; esac
  printf 'Z:%s' "${path//\//\\}"
}
