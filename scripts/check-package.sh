#!/usr/bin/env bash
# Checks the package that scripts/package.sh made: the only .deb under build/.
#  - its control data (name, the version of CMakeLists.txt, Depends computed, no hand-written list)
#    and the files a desktop install needs;
#  - desktop-file-validate, appstreamcli validate --no-net, lintian (fails on errors; prints
#    every tag it finds, info included);
#  - that apt could install it here (a dry run: every Depends can be met);
#  - the AppStream data provides both programs;
#  - unpacked with dpkg-deb -x into a temporary root, the installed program: --version and --help
#    with no display at all, then its window under Xvfb with simulated devices, which must show
#    with its title and stay up for a few seconds;
#  - the installed command line program: --version, --help, a scan and an update of simulated
#    devices, and the update's row in the history.
# The programs run with a temporary HOME and XDG folders: no check writes into the user's own
# settings, caches or day logs, and the day logs the checks expect are looked for there.
# Usage: bash scripts/check-package.sh        (after bash scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

program=orvi-kaleo-updater
cli=orvi-kaleo-update
title="ORVI Kaleo Updater v1.2 (simulated)" # the window is started with simulated devices below
stay_up_s=5

fail() { echo "check-package: $*" >&2; exit 1; }
bash scripts/setup.sh test # lintian, desktop-file-validate, appstreamcli, Xvfb

mapfile -t debs < <(find build -name '*.deb')
[ ${#debs[@]} -eq 1 ] || fail "expected exactly one .deb under build/, found ${#debs[@]}: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

# The version's one source.
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(... VERSION x.y.z) in CMakeLists.txt"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$program" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', CMakeLists.txt says $version"
[ "$(basename "$deb")" = "${program}_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"
for f in Section Maintainer Description; do
  [ -n "$(field "$f")" ] || fail "no $f"
done
# dpkg-shlibdeps found the Qt libraries the program links, with their versions.
field Depends | grep -q 'libqt6widgets6 (>=' || fail "Depends lacks libqt6widgets6 (>= ...): '$(field Depends)'"
field Depends | grep -q 'libqt6bluetooth6 (>=' || fail "Depends lacks libqt6bluetooth6 (>= ...): '$(field Depends)'"
# The update record's driver, a plugin dpkg-shlibdeps cannot see.
field Depends | grep -q 'libqt6sql6-sqlite' || fail "Depends lacks libqt6sql6-sqlite: '$(field Depends)'"
echo "control: $(field Package) $(field Version), Section $(field Section)"
echo "Depends: $(field Depends)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# A home of our own for every program run below, and where its day logs must then be.
home="$scratch/home"
mkdir -p "$home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
sandbox=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/runtime")
day_logs="$home/.local/share/ORVI/ORVI Kaleo Updater/logs"
# Runs a command in that home, with no display.
headless() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u ORVI_SIMULATOR "${sandbox[@]}" "$@"; }

# The desktop id, as the desktop entry's file name gives it; the icon, AppStream data and the
# program (setDesktopFileName) share it.
desktops=("$root"/usr/share/applications/*.desktop)
[ ${#desktops[@]} -eq 1 ] && [ -f "${desktops[0]}" ] || fail "expected one desktop entry"
desktop=${desktops[0]}
id=$(basename "$desktop" .desktop)
[[ $id =~ ^[a-z0-9]+(\.[A-Za-z0-9_]+){2,}$ ]] || fail "desktop id '$id' is not reverse-DNS"
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
expected=(
  "usr/bin/$program"
  "usr/share/man/man1/$program.1.gz"
  "usr/bin/$cli"
  "usr/share/man/man1/$cli.1.gz"
  "usr/share/doc/$program/copyright"
  "usr/share/doc/$program/changelog.gz"
  "usr/share/icons/hicolor/48x48/apps/$id.png"
  "usr/share/icons/hicolor/128x128/apps/$id.png"
  "usr/share/icons/hicolor/256x256/apps/$id.png"
  "usr/share/icons/hicolor/scalable/apps/$id.svg"
  "usr/share/metainfo/$id.metainfo.xml"
  "usr/libexec/$program/orvi-link-params"
)
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for size in 48 128 256; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}px icon is $got"
done
for key in Name GenericName Comment Icon Exec Categories Keywords; do
  grep -q "^$key=." "$desktop" || fail "the desktop entry has no $key"
done
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's Icon is not $id"
grep -q "<id>$id</id>" "$metainfo" || fail "the AppStream id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "AppStream launchable"
grep -q "<release version=\"$version\"" "$metainfo" || fail "no AppStream release $version"
provides=$(sed -n '/<provides>/,/<\/provides>/p' "$metainfo")
for binary in "$program" "$cli"; do
  grep -q "<binary>$binary</binary>" <<<"$provides" || fail "the AppStream data does not provide the binary $binary"
done
zcat "$root/usr/share/doc/$program/changelog.gz" | head -n 1 | grep -q "^$program ($version)" ||
  fail "the changelog does not start with $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/$program/copyright" || fail "copyright is not in the machine-readable format"
echo "files: ok (desktop id $id)"

echo "--- desktop-file-validate"
desktop-file-validate "$desktop"
echo "--- appstreamcli validate --no-net"
appstreamcli validate --no-net "$metainfo"
# The fast link's helper gets its one capability from the postinst, as ping's package does.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q "setcap cap_net_admin+ep \"\$helper\"" ||
  fail "the postinst does not give orvi-link-params CAP_NET_ADMIN"

echo "--- lintian"
lintian_rc=0
lintian --info --display-info --pedantic --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges is not recommended' "$scratch/lintian.log" || echo "(no tags)"
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors (exit $lintian_rc)"
echo "--- apt-get install --simulate"
apt-get install --simulate -q "./$deb" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt could not install the package"; }
grep "^Inst $program " "$scratch/apt.log" || { cat "$scratch/apt.log"; fail "apt would not install $program"; }

echo "--- the installed program"
exe="$root/usr/bin/$program"
out=$(headless "$exe" --version)
[ "$out" = "$program $version" ] || fail "--version printed '$out'"
echo "--version: $out"
headless "$exe" --help | grep -q -- '--version' || fail "--help"

# The window, under a private X server.
cat >"$scratch/window.sh" <<INNER
set -u
ORVI_SIMULATOR=1 QT_QPA_PLATFORM=xcb "$exe" >"$scratch/window.out" 2>"$scratch/window.err" &
pid=\$!
shown=""
for _ in \$(seq 100); do
  if xwininfo -root -tree 2>/dev/null | grep -qF '"$title": ("$program"'; then shown=yes; break; fi
  kill -0 \$pid 2>/dev/null || break
  sleep 0.1
done
[ -n "\$shown" ] || { echo "no window titled '$title' within 10 s"; kill \$pid 2>/dev/null; exit 1; }
sleep $stay_up_s
kill -0 \$pid 2>/dev/null || { wait \$pid; echo "the window ended by itself (exit \$?) within ${stay_up_s} s"; exit 1; }
xwininfo -root -tree | grep -F '"$title"'
kill -TERM \$pid
wait \$pid 2>/dev/null
exit 0
INNER
if ! env "${sandbox[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/window.sh"; then
  cat "$scratch/window.out" "$scratch/window.err"
  fail "the installed window did not stay up"
fi
grep -q 'ORVI_SIMULATOR is set' "$scratch/window.out" || { cat "$scratch/window.out"; fail "no simulator notice in the log"; }
grep -qs 'ORVI_SIMULATOR is set' "$day_logs"/*.log ||
  fail "the window's day log is not in the temporary data folder $day_logs"
echo "window: shown with its title, up for ${stay_up_s} s with simulated devices, then closed"

echo "--- the installed command line program"
run_cli() { headless "$root/usr/bin/$cli" "$@"; }
out=$(run_cli --version)
[ "$out" = "$cli $version" ] || fail "$cli --version printed '$out'"
echo "--version: $out"
help=$(run_cli --help)
grep -q -- '--image' <<<"$help" || fail "$cli --help printed no --image"
head -c 5000 /dev/urandom >"$scratch/fw.enc"
cli_rc=0
run_cli update C0:FF:EE:00:12:34 --image "$scratch/fw.enc" --simulator --log-file "$scratch/cli.log" \
  >"$scratch/cli.out" 2>"$scratch/cli.err" || cli_rc=$?
if [ "$cli_rc" -ne 0 ] || ! grep -q '^C0:FF:EE:00:12:34 Done ' "$scratch/cli.out"; then
  cat "$scratch/cli.out" "$scratch/cli.err"
  fail "the simulated update ended with status $cli_rc, without a Done line"
fi
grep -q 'Rebooting device' "$scratch/cli.log" || { cat "$scratch/cli.log"; fail "the log file lacks the update"; }
echo "update (simulated): $(head -n 1 "$scratch/cli.out")"
# Its row is in the update record, in the temporary data folder.
run_cli history --json >"$scratch/history.out" 2>"$scratch/history.err" || { cat "$scratch/history.err"; fail "history failed"; }
grep -q '"address":"C0:FF:EE:00:12:34".*"result":"done"' "$scratch/history.out" ||
  { cat "$scratch/history.out" "$scratch/history.err"; fail "history does not list the update"; }
echo "history: $(wc -l <"$scratch/history.out") row"
# Without --log-file the log goes to the day files: the temporary ones.
run_cli scan --simulator --time 0.2 >"$scratch/scan.out" 2>"$scratch/scan.err" || { cat "$scratch/scan.err"; fail "the simulated scan failed"; }
grep -q '^ORVI-1234 \[C0:FF:EE:00:12:34\] ' "$scratch/scan.out" || { cat "$scratch/scan.out"; fail "the scan did not list ORVI-1234"; }
grep -qs 'Scan found ' "$day_logs"/*.log || fail "the command line's day log is not in the temporary data folder $day_logs"
echo "scan (simulated): $(wc -l <"$scratch/scan.out") devices, day log in the temporary home"
echo "check-package: all checks passed"
