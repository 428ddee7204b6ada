#!/usr/bin/env bash
# The Wine tests of velmoor.exe run it with the system code pages of Russian
# and Japanese Windows (OEM 866 and 932), which Wine takes from the locale it
# is started in: those locales must exist. Debian generates only the locales
# /etc/locale.gen names.
set -euo pipefail
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

wanted=(ru_RU.UTF-8 ja_JP.UTF-8)
missing=()
for name in "${wanted[@]}"; do
  locale -a 2>/dev/null | grep -qix "${name/UTF-8/utf8}" || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q 'install ok installed'; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends locales
fi
for name in "${missing[@]}"; do
  echo "generating the locale $name"
  if grep -q "^# *$name UTF-8" /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i "s/^# *$name UTF-8/$name UTF-8/" /etc/locale.gen
  elif ! grep -q "^$name UTF-8" /etc/locale.gen; then
    echo "$name UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
done
"${sudo_cmd[@]}" locale-gen >/dev/null
