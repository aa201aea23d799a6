#!/usr/bin/env bash
# Tests tolvarine-trust against NSS databases in a temporary HOME (a name
# with a blank in it), and against the system store in a private mount
# namespace when run as root. Exits 77 (skipped) without certutil.
#
#   trust-test.sh TRUST-TOOL SERVICE
# SERVICE (the tolvarine binary) makes the CAs: "--new-identity" under a
# scratch XDG_DATA_HOME for a file CA and a second, different one, and under
# the test's HOME for the user's own CA and its renewal.
set -uo pipefail

SKIP=77
tool=$1
service=$2

command -v certutil >/dev/null || { echo "skipped: certutil (libnss3-tools) is not installed"; exit $SKIP; }

scratch=$(mktemp -d /tmp/tolvarine-trust-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
home="$scratch/home with blank"
mkdir -p "$home"
export HOME=$home
unset SUDO_USER XDG_DATA_HOME

# new_ca FOLDER: a new identity under FOLDER as XDG_DATA_HOME; prints its CA.
# What the service printed goes to stderr when it fails.
new_ca() {
    local said
    said=$(XDG_DATA_HOME=$1 "$service" --new-identity 2>&1) || {
        printf 'tolvarine --new-identity failed (status %s):\n%s\n' "$?" "$said" >&2
        return 1
    }
    printf '%s/tolvarine/tolvarine-ca.pem' "$1"
}
ca=$(new_ca "$scratch/first") || { echo "the service made no identity under $scratch/first" >&2; exit 1; }
[ -r "$ca" ] || { echo "no CA certificate at $ca" >&2; exit 1; }

failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok    $what"
    else
        echo "FAIL  $what"
        failures=$((failures + 1))
    fi
}

# Runs the tool; its output in $out, its status in $rc.
run() {
    out=$("$tool" "$@" 2>&1)
    rc=$?
}
# Whether the last run exited with $1 and printed the text $2.
said() { [ $rc -eq "$1" ] && grep -qF -- "$2" <<<"$out"; }

nickname="Tolvarine localhost CA"
chromium="$home/.pki/nssdb"
firefox="$home/.mozilla/firefox/abcd1234.default-release"
empty_profile="$home/.mozilla/firefox/empty.profile"

body() { sed '/-----/d' "$1" | tr -d ' \r\n\t'; }
# The bodies of the certificates stored under our nickname, one a line.
stored() {
    certutil -L -d "sql:$1" -n "$nickname" -a 2>/dev/null | tr -d '\r' |
        awk '/BEGIN/ { b = ""; next } /END/ { print b; next } { b = b $0 }'
}
trust_of() { certutil -L -d "sql:$1" 2>/dev/null | grep -F "$nickname" | awk '{ print $NF }'; }
count_of() { stored "$1" | grep -c .; }

mkdir -p "$firefox" "$empty_profile" "$home/.mozilla/firefox/Crash Reports"
certutil -N -d "sql:$firefox" --empty-password || exit 1
# A profile Firefox made, which has no certificate database yet.
: >"$empty_profile/prefs.js"

# --- help and errors -------------------------------------------------------------
run --help
check "--help exits 0 and describes the commands" [ $rc -eq 0 ]
check "--help names the Firefox databases" grep -q "cert9.db" <<<"$out"
run --bogus
check "an unknown option exits 1" [ $rc -eq 1 ]
run add "$scratch/missing.pem"
check "a missing CA file exits 1 with a message" said 1 "cannot read the CA file"
echo "not a certificate" >"$scratch/plain.txt"
run add "$scratch/plain.txt"
check "a file that is no PEM certificate is refused" said 1 "not a PEM certificate"
check "nothing was created for a refused file" [ ! -e "$chromium" ]

# --- add, again, status ---------------------------------------------------------
run status "$ca"
check "status before add exits 1" [ $rc -eq 1 ]
run add "$ca"
check "add exits 0" [ $rc -eq 0 ]
check "add creates Chromium's database" [ -e "$chromium/cert9.db" ]
check "Chromium trusts the CA for servers" [ "$(trust_of "$chromium")" = "C,," ]
check "the Firefox profile trusts the CA for servers" [ "$(trust_of "$firefox")" = "C,," ]
check "the stored certificate is the CA file's" [ "$(stored "$chromium")" = "$(body "$ca")" ]
check "a profile without a database gets one that trusts the CA" [ "$(trust_of "$empty_profile")" = "C,," ]
check "a folder that is no profile is left alone" [ -z "$(ls -A "$home/.mozilla/firefox/Crash Reports")" ]
run add "$ca"
check "a second add says it is already trusted" said 0 "Already trusted in ~/.pki/nssdb"
check "a second add keeps one certificate" [ "$(count_of "$chromium")" -eq 1 ]
run status "$ca"
check "status after add exits 0" said 0 "~/.mozilla/firefox/abcd1234.default-release (Firefox): trusted"
check "status lists the profile that had no database as trusted" \
    said 0 "~/.mozilla/firefox/empty.profile (Firefox): trusted"
check "status does not list a folder that is no profile" eval '! grep -qF "Crash Reports" <<<"$out"' 

# --- another identity's CA replaces the first ---------------------------------
if other=$(new_ca "$scratch/second"); then
    run status "$other"
    check "status tells another CA apart" said 1 "other CA"
    run "$other"
    check "add is the default command and replaces the older CA" said 0 "Replaced an older Tolvarine CA"
    check "only the new CA is stored" [ "$(stored "$firefox")" = "$(body "$other")" ]
else
    check "the service makes a second CA" false
fi

# --- remove ----------------------------------------------------------------------
run remove
check "remove exits 0" [ $rc -eq 0 ]
check "remove empties Chromium's database" [ "$(count_of "$chromium")" -eq 0 ]
check "remove empties the Firefox profile" [ "$(count_of "$firefox")" -eq 0 ]
run remove
check "a second remove finds nothing and exits 0" said 0 "Not present in"

# --- every store layout, each in a HOME of its own ------------------------
# A HOME with the given folders made; the tool run there in $out and $rc.
fresh_home() {
    home="$scratch/layout $1"
    rm -rf "$home"
    mkdir -p "$home"
    export HOME=$home
}
# Whether the store at $1 trusts the CA.
trusts() { [ "$(trust_of "$1")" = "C,," ] && [ "$(stored "$1")" = "$(body "$ca")" ]; }

# Chromium's current folder alone: it is used, ~/.pki/nssdb is not made.
fresh_home xdg
certutil -N -d "sql:$home/.local/share/pki/nssdb" --empty-password 2>/dev/null ||
    mkdir -p "$home/.local/share/pki/nssdb"
run add "$ca"
check "add trusts the CA in ~/.local/share/pki/nssdb" trusts "$home/.local/share/pki/nssdb"
check "with only the current folder, ~/.pki/nssdb is not created" [ ! -e "$home/.pki" ]

# Both Chromium folders: both are kept in step.
fresh_home both
mkdir -p "$home/.local/share/pki/nssdb" "$home/.pki/nssdb"
run add "$ca"
check "add trusts the CA in both Chromium folders" \
    eval 'trusts "$home/.local/share/pki/nssdb" && trusts "$home/.pki/nssdb"'
run status "$ca"
check "status lists both Chromium folders as trusted" \
    eval 'said 0 "~/.pki/nssdb (Chromium, Chrome): trusted" && said 0 "~/.local/share/pki/nssdb (Chromium, Chrome): trusted"'

# Snap and Flatpak browsers that have run once (their folders exist).
fresh_home sandboxed
snap_chromium="$home/snap/chromium/current/.pki/nssdb"
flatpak_chromium="$home/.var/app/org.chromium.Chromium/.pki/nssdb"
snap_firefox="$home/snap/firefox/common/.mozilla/firefox/s1.default"
flatpak_firefox="$home/.var/app/org.mozilla.firefox/.mozilla/firefox/f1.default"
mkdir -p "$home/snap/chromium/current" "$home/.var/app/org.chromium.Chromium" "$snap_firefox" "$flatpak_firefox"
certutil -N -d "sql:$snap_firefox" --empty-password && certutil -N -d "sql:$flatpak_firefox" --empty-password || exit 1
run --dry-run add "$ca"
check "--dry-run add says what it would do" said 0 "Would create a database in ~/snap/chromium/current/.pki/nssdb (Snap Chromium)"
check "--dry-run add names the Flatpak Firefox profile" \
    said 0 "Would trust the CA in ~/.var/app/org.mozilla.firefox/.mozilla/firefox/f1.default (Flatpak Firefox)"
check "--dry-run add changes nothing" eval '[ ! -e "$snap_chromium" ] && [ ! -e "$home/.pki" ] && [ -z "$(stored "$snap_firefox")" ]'
run add "$ca"
check "add exits 0 with Snap and Flatpak browsers" [ $rc -eq 0 ]
for store in "$snap_chromium" "$flatpak_chromium" "$snap_firefox" "$flatpak_firefox" "$home/.pki/nssdb"; do
    check "add trusts the CA in ${store#$home/}" trusts "$store"
done
run status "$ca"
check "status lists the Snap Chromium store" said 0 "~/snap/chromium/current/.pki/nssdb (Snap Chromium): trusted"
check "status lists the Flatpak Chromium store" said 0 "~/.var/app/org.chromium.Chromium/.pki/nssdb (Flatpak Chromium): trusted"
check "status lists the Snap Firefox profile" said 0 "~/snap/firefox/common/.mozilla/firefox/s1.default (Snap Firefox): trusted"
check "status lists the Flatpak Firefox profile" said 0 "(Flatpak Firefox): trusted"
run --dry-run remove
check "--dry-run remove says what it would do and keeps the CA" \
    eval 'said 0 "Would remove the CA from ~/snap/chromium/current/.pki/nssdb (Snap Chromium)" && trusts "$snap_chromium"'
run remove
check "remove takes the CA out of the Snap and Flatpak stores" \
    eval '[ "$(count_of "$snap_chromium")" -eq 0 ] && [ "$(count_of "$flatpak_firefox")" -eq 0 ]'

# Firefox profiles that profiles.ini lists by absolute path, elsewhere.
fresh_home profiles
outside="$scratch/profile outside home"
relative="$home/.mozilla/firefox/Profiles/nested.default"
rm -rf "$outside" && mkdir -p "$outside" "$relative"
certutil -N -d "sql:$outside" --empty-password && certutil -N -d "sql:$relative" --empty-password || exit 1
cat >"$home/.mozilla/firefox/profiles.ini" <<INI
[General]
StartWithLastProfile=1

[Profile0]
Name=elsewhere
IsRelative=0
Path=$outside

[Profile1]
Name=nested
Path=Profiles/nested.default
IsRelative=1

[Profile2]
IsRelative=0
Path=$scratch/no such profile
INI
run add "$ca"
check "add trusts the CA in a profile listed by absolute path" trusts "$outside"
check "add trusts the CA in a relative profile below a subfolder" trusts "$relative"
run status "$ca"
check "status lists the absolute profile" said 0 "$outside (Firefox): trusted"
check "status lists a listed profile that does not exist as skipped" \
    said 0 "$scratch/no such profile (Firefox): skipped: profiles.ini names it, but the folder does not exist"
check "the Firefox folder itself is no profile" eval '! grep -qF "firefox/Profiles (Firefox)" <<<"$out"'

# An old-format profile stays untrusted: add and status say why and fail,
# the other stores are still trusted.
fresh_home old-format
old_firefox="$home/.mozilla/firefox/old.default"
mkdir -p "$old_firefox"
: >"$old_firefox/cert8.db"
run add "$ca"
check "add fails while an old-format profile stays untrusted, with the reason" \
    said 1 "Skipped ~/.mozilla/firefox/old.default (Firefox): an old database (cert8.db)"
check "add still trusts the CA in the other stores" trusts "$home/.pki/nssdb"
run status "$ca"
check "status lists an old-format profile as skipped and fails" \
    said 1 "~/.mozilla/firefox/old.default (Firefox): skipped: an old database (cert8.db)"

# Today's Firefox keeps its profiles under the XDG folder, listed by
# profiles.ini by relative path; XDG_CONFIG_HOME moves that folder.
for config in "" "$scratch/elsewhere config"; do
    fresh_home "xdg firefox${config:+ moved}"
    folder=${config:-$home/.config}/mozilla/firefox
    rm -rf "$config"
    mkdir -p "$folder/x1y2z3.default-esr"
    printf '[Profile0]\nName=default-esr\nIsRelative=1\nPath=x1y2z3.default-esr\n' >"$folder/profiles.ini"
    certutil -N -d "sql:$folder/x1y2z3.default-esr" --empty-password || exit 1
    XDG_CONFIG_HOME=$config run status "$ca"
    check "status lists the profile under ${folder/#$home/\~} as not trusted" \
        said 1 "${folder/#$home/\~}/x1y2z3.default-esr (Firefox): not trusted"
    XDG_CONFIG_HOME=$config run add "$ca"
    check "add trusts the CA in the profile under ${folder/#$home/\~}" trusts "$folder/x1y2z3.default-esr"
    XDG_CONFIG_HOME=$config run status "$ca"
    check "status lists it as trusted afterwards" said 0 "${folder/#$home/\~}/x1y2z3.default-esr (Firefox): trusted"
done

# The XDG folders inside the Snap and Flatpak sandboxes.
fresh_home "sandboxed xdg"
for profile in "$home/snap/firefox/common/.config/mozilla/firefox/s2.default" \
    "$home/.var/app/org.mozilla.firefox/config/mozilla/firefox/f2.default"; do
    mkdir -p "$profile" && : >"$profile/times.json"
done
run add "$ca"
check "add trusts the CA in the Snap Firefox's XDG profile" trusts "$home/snap/firefox/common/.config/mozilla/firefox/s2.default"
check "add trusts the CA in the Flatpak Firefox's XDG profile" \
    trusts "$home/.var/app/org.mozilla.firefox/config/mozilla/firefox/f2.default"
run status "$ca"
check "status names the Flatpak's XDG profile" \
    said 0 "~/.var/app/org.mozilla.firefox/config/mozilla/firefox/f2.default (Flatpak Firefox): trusted"

# No Firefox profile anywhere: status says so rather than calling it trusted.
fresh_home "no firefox"
run add "$ca"
run status "$ca"
check "status says that it found no Firefox profile, and where it looked" \
    said 0 "Firefox: not found (no profile in ~/.config/mozilla/firefox, ~/.mozilla/firefox"

# A profile that firefox-esr made itself on its first headless start.
firefox_esr=${FIREFOX:-/usr/bin/firefox-esr}
if [ -x "$firefox_esr" ]; then
    fresh_home "firefox made"
    (cd "$home" && HOME=$home timeout 60 "$firefox_esr" --headless --screenshot "$home/first.png" about:blank \
        >/dev/null 2>&1)
    run status "$ca"
    check "status finds the profile firefox-esr made and calls it not trusted" \
        eval 'said 1 "(Firefox): not trusted" && ! grep -q "(Firefox): trusted" <<<"$out"'
    run add "$ca"
    check "add exits 0 for the profiles firefox-esr made" [ $rc -eq 0 ]
    run status "$ca"
    check "status calls every Firefox profile trusted afterwards" \
        eval 'said 0 "(Firefox): trusted" && ! grep -q "(Firefox): not trusted" <<<"$out"'
else
    echo "skip  a profile made by firefox-esr (no $firefox_esr)"
fi

home="$scratch/home with blank"
export HOME=$home

# --- without a CA file: the user's own CA, and its renewal --------------------
user_ca="$home/.local/share/tolvarine/tolvarine-ca.pem"
run
check "without a CA file and before the first start: told to start the service" \
    said 1 "start the service once"
"$service" --new-identity >/dev/null 2>&1
check "the service makes the user's identity under HOME" [ -r "$user_ca" ]
run
check "without a CA file the user's CA is trusted" said 0 "Trusted in ~/.pki/nssdb"
check "the user's CA is the one stored" [ "$(stored "$chromium")" = "$(body "$user_ca")" ]
old_body=$(body "$user_ca")

prefix="$scratch/prefix"
mkdir -p "$prefix/bin"
cp "$tool" "$prefix/bin/tolvarine-trust"
ln -s "$service" "$prefix/bin/tolvarine"
tool="$prefix/bin/tolvarine-trust" run renew
check "renew exits 0 and trusts the new CA" said 0 "Trusted in ~/.pki/nssdb"
check "renew made a new CA" [ "$(body "$user_ca")" != "$old_body" ]
check "renew stores the new CA alone in Chromium's database" [ "$(stored "$chromium")" = "$(body "$user_ca")" ]
check "renew stores the new CA alone in the Firefox profile" [ "$(stored "$firefox")" = "$(body "$user_ca")" ]
tool="$prefix/bin/tolvarine-trust" run renew "$ca"
check "renew takes no CA file" said 1 "renew takes no CA file"
# Through a link, as /usr/bin/tolvarine-trust is one: the service beside
# the real script is found, and --dry-run changes nothing.
mkdir -p "$scratch/usr/bin"
ln -s "$prefix/bin/tolvarine-trust" "$scratch/usr/bin/tolvarine-trust"
renewed_body=$(body "$user_ca")
tool="$scratch/usr/bin/tolvarine-trust" run --dry-run renew
check "through a link renew finds the service beside the real script" said 0 "$prefix/bin/tolvarine --new-identity"
check "renew --dry-run keeps the identity" [ "$(body "$user_ca")" = "$renewed_body" ]
run remove

# --- the system store, in a private mount namespace -------------------------
if [ "$(id -u)" -eq 0 ] && command -v update-ca-certificates >/dev/null &&
    unshare -m --propagation private true 2>/dev/null; then
    cat >"$scratch/system.sh" <<'EOF'
set -u
tool=$1 ca=$2 scratch=$3
mount -t tmpfs tmpfs /usr/local/share/ca-certificates || exit 1
cp -a /etc/ssl/certs "$scratch/certs" && mount --bind "$scratch/certs" /etc/ssl/certs || exit 1
body=$(sed '/-----/d' "$ca" | tr -d ' \r\n\t')
in_bundle() { tr -d '\r\n' </etc/ssl/certs/ca-certificates.crt | grep -qF "$body"; }
"$tool" --system status "$ca" >/dev/null && { echo "FAIL  status before add"; exit 1; }
"$tool" --system add "$ca" || { echo "FAIL  --system add"; exit 1; }
in_bundle || { echo "FAIL  the CA is not in the system bundle"; exit 1; }
"$tool" --system status "$ca" >/dev/null || { echo "FAIL  status after add"; exit 1; }
"$tool" --system remove || { echo "FAIL  --system remove"; exit 1; }
in_bundle && { echo "FAIL  the CA is still in the system bundle"; exit 1; }
[ -z "$(find /etc/ssl/certs -xtype l)" ] || { echo "FAIL  dangling links are left"; exit 1; }
exit 0
EOF
    check "--system adds to and removes from the system store" \
        unshare -m --propagation private bash "$scratch/system.sh" "$tool" "$ca" "$scratch"
else
    echo "skip  --system (needs root, update-ca-certificates and mount namespaces)"
fi
# --- a system store that keeps purposes (p11-kit sources), in a private ----
# mount namespace: /etc/ca-certificates/trust-source made on a tmpfs there,
# and the trust module pointed at it alone, so that the system's own anchors
# stay out of the way.
if [ "$(id -u)" -eq 0 ] && command -v trust >/dev/null && command -v openssl >/dev/null &&
    [ -d /etc/ca-certificates ] && [ -d /usr/share/p11-kit/modules ] &&
    unshare -m --propagation private true 2>/dev/null; then
    cat >"$scratch/p11.sh" <<'EOF'
set -u
tool=$1 ca=$2 scratch=$3
source=/etc/ca-certificates/trust-source
mount -t tmpfs tmpfs /etc/ca-certificates && mkdir "$source" || exit 1
# The all-purpose store too, so that a tool that wrongly uses it changes
# nothing outside this namespace.
mount -t tmpfs tmpfs /usr/local/share/ca-certificates || exit 1
cp -a /etc/ssl/certs "$scratch/p11-certs" && mount --bind "$scratch/p11-certs" /etc/ssl/certs || exit 1
mkdir "$scratch/modules" &&
    printf 'module: p11-kit-trust.so\npriority: 1\ntrust-policy: yes\nx-init-reserved: paths=%s\n' "$source" \
        >"$scratch/modules/p11-kit-trust.module" &&
    mount --bind "$scratch/modules" /usr/share/p11-kit/modules || exit 1
body=$(sed '/-----/d' "$ca" | tr -d ' \r\n\t')
# Whether p11-kit hands the CA out for purpose.
is_trusted_for() {
    rm -f "$scratch/bundle.pem"
    trust extract --format=pem-bundle --filter=ca-anchors --purpose="$1" "$scratch/bundle.pem" 2>/dev/null
    [ -r "$scratch/bundle.pem" ] && tr -d '\r\n' <"$scratch/bundle.pem" | grep -qF "$body"
}
is_trusted_for server-auth && { echo "FAIL  trusted before add"; exit 1; }
out=$("$tool" --system add "$ca" 2>&1) || { echo "FAIL  --system add: $out"; exit 1; }
grep -qF "for TLS server authentication" <<<"$out" || { echo "FAIL  add said: $out"; exit 1; }
[ -e /usr/local/share/ca-certificates/tolvarine-ca.crt ] && { echo "FAIL  the all-purpose store was used"; exit 1; }
is_trusted_for server-auth || { echo "FAIL  not an anchor for TLS servers"; exit 1; }
is_trusted_for email && { echo "FAIL  an anchor for email too"; exit 1; }
is_trusted_for code-signing && { echo "FAIL  an anchor for code signing too"; exit 1; }
"$tool" --system status "$ca" | grep -qF "trusted for TLS server authentication" ||
    { echo "FAIL  status after add"; exit 1; }
"$tool" --system remove >/dev/null || { echo "FAIL  --system remove"; exit 1; }
is_trusted_for server-auth && { echo "FAIL  still trusted after remove"; exit 1; }
[ -z "$(ls -A "$source")" ] || { echo "FAIL  files left in $source"; exit 1; }
exit 0
EOF
    check "--system makes a p11-kit anchor for TLS server authentication only" \
        unshare -m --propagation private bash "$scratch/p11.sh" "$tool" "$ca" "$scratch"
else
    echo "skip  --system with p11-kit (needs root, p11-kit's trust, openssl and mount namespaces)"
fi
if [ "$(id -u)" -ne 0 ]; then
    run --system add "$ca"
    check "--system without root says it needs root" said 1 "needs root"
fi

echo "$failures failed"
[ $failures -eq 0 ]
