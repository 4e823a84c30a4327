# html_test.sh BUILD_DIR SOURCE_DIR: dynamic services end to end. The
# controller stand-in announces a web service (Python's http.server behind
# the host connector) with two subsidiary ports and a tag list; the remote
# connector listens for it and for each subsidiary, and the manager stand-in
# is told the remote's own listener.
#  - curl fetches a page through that listener: port numbers of the
#    subsidiaries arrive as the remote's own ports (one only inside <a>
#    elements, the other everywhere), in the same number of bytes; a large
#    page, cut into many packets, arrives with every byte outside the numbers
#    unchanged and every number either rewritten or, where a packet boundary
#    cut it, as sent; a subsidiary's listener reaches its own server.
#  - A service announced without a well-known port is released when its
#    client's circuit closes: the remote's listener closes.
set -uo pipefail
build=$1 src=$2
. "$src/tests/system/lib.sh"
tl_enter_netns "$src" "$@"
tl_init "$build" "$src"
tl_need "$TL_BUILD/connector/connector" "$TL_BUILD/tests/$TL_CONTROLLER_STANDIN" \
  "$TL_BUILD/tests/$TL_MANAGER_STANDIN" python3 curl ss

www=$TL_TMP/www
mkdir -p "$www"

# start_http NAME DIR: a Python web server on a free port; HTTP_PORT.
start_http() {
  local name=$1 dir=$2 attempt
  for attempt in 1 2 3; do
    tl_free_port
    HTTP_PORT=$TL_PORT
    tl_spawn "$name" python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$HTTP_PORT"
    tl_wait_port "$HTTP_PORT" "$TL_PID" && return 0
    tl_stop "$TL_PID"
  done
  tl_fail "$name did not start"
}

start_http web "$www"
WEB_PORT=$HTTP_PORT
mkdir -p "$TL_TMP/sub1" "$TL_TMP/sub2"
echo "subsidiary one" >"$TL_TMP/sub1/index.html"
start_http sub1 "$TL_TMP/sub1"
SUB1=$HTTP_PORT
start_http sub2 "$TL_TMP/sub2"
SUB2=$HTTP_PORT
echo "web on $WEB_PORT, subsidiaries on $SUB1 and $SUB2"

# The pages name both subsidiaries inside and outside <a> and <img> tags.
python3 - "$www" "$WEB_PORT" "$SUB1" "$SUB2" <<'PY'
import sys
www, web, s1, s2 = sys.argv[1], *sys.argv[2:]
block = (f'<p>Home is port {web}. <a href="http://127.0.0.1:{s1}/index.html">mirror {s1}</a>'
         f' and outside the link {s1}.\n<IMG SRC="http://127.0.0.1:{s2}/i.png"/> images on {s2}'
         f' <A HREF=x>also {s1}</A> {s1}</p>\n')
small = '<html><body>\n' + block + '</body></html>\n'
big = '<html><body>\n' + ''.join(f'<!-- {i:06d} -->' + block for i in range(3000)) + '</body></html>\n'
for name, page in (('small.html', small), ('big.html', big)):
    # The reply's Content-Length must not hold a subsidiary's number.
    while s1 in str(len(page)) or s2 in str(len(page)):
        page += ' '
    open(f'{www}/{name}', 'w').write(page)
PY

# ---- first session: a web service with subsidiaries and rules.
CONN_CONTROLLER_EXTRA=(--dynamic "127.0.0.1:$WEB_PORT" --dynamic-name web
  --dynamic-well-known 80 --dynamic-ports "$SUB1,$SUB2" --dynamic-tags "a,")
tl_start_connectors "$WEB_PORT" || tl_fail "$CONN_WHY"

# wait_dynamic: DYN_INDEX and DYN_PORT := what the manager was told.
wait_dynamic() {
  local i line
  DYN_INDEX="" DYN_PORT=""
  for ((i = 0; i < TL_WAIT_SECONDS * 20; i++)); do
    line=$(grep -m1 '^dynamic ' "$TL_TMP/manager.log")
    if [ -n "$line" ]; then
      DYN_INDEX=$(sed -n 's/.*index=\(-*[0-9]*\).*/\1/p' <<<"$line")
      DYN_PORT=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")
      [[ $line == *ip=127.0.0.1* ]] || tl_fail "the announcement names no local listener: $line"
      return 0
    fi
    sleep 0.05
  done
  tl_fail "the manager was told of no dynamic service"
}

# remote_listens PORT: true while the remote connector listens on PORT.
remote_listens() {
  [[ $(ss -Hltnp "sport = :$1" 2>/dev/null) == *"pid=$CONN_REMOTE_PID,"* ]]
}

# local_port_for PORT: LOCAL := the remote connector's listener for a
# subsidiary announced as PORT (that port, or the next free one after it).
local_port_for() {
  local p
  for ((p = $1; p < $1 + 50; p++)); do
    if remote_listens "$p"; then
      LOCAL=$p
      return 0
    fi
  done
  tl_fail "the remote does not listen for subsidiary $1"
}

wait_dynamic
echo "manager told: index $DYN_INDEX, remote listener $DYN_PORT"
[ "$DYN_INDEX" = 20 ] || tl_fail "the service took index $DYN_INDEX, not 20"
[ "$DYN_PORT" != "$WEB_PORT" ] || tl_fail "the manager was told the host's own port"
remote_listens "$DYN_PORT" || tl_fail "the remote does not listen on $DYN_PORT"
local_port_for "$SUB1"
LOCAL1=$LOCAL
local_port_for "$SUB2"
LOCAL2=$LOCAL
echo "subsidiary $SUB1 -> $LOCAL1, $SUB2 -> $LOCAL2"

# The expected pages: SUB1 only inside <a ...>...</a>, SUB2 everywhere.
python3 - "$www" "$TL_TMP" "$SUB1" "$LOCAL1" "$SUB2" "$LOCAL2" <<'PY'
import re, sys
www, out, s1, l1, s2, l2 = sys.argv[1:]
for name in ('small.html', 'big.html'):
    page = open(f'{www}/{name}').read()
    pieces = re.split(r'(<a\b[^>]*>.*?</a>)', page, flags=re.I | re.S)
    want = ''.join(p.replace(s1, l1) if i % 2 else p for i, p in enumerate(pieces))
    open(f'{out}/want-{name}', 'w').write(want.replace(s2, l2))
PY

fetch() { curl --silent --show-error --max-time 60 -o "$2" "http://127.0.0.1:$DYN_PORT/$1"; }

echo "== small page"
fetch small.html "$TL_TMP/got-small.html" || tl_fail "the page did not come through"
cmp "$TL_TMP/want-small.html" "$TL_TMP/got-small.html" ||
  { diff "$TL_TMP/want-small.html" "$TL_TMP/got-small.html" >&2; tl_fail "the page is not rewritten as it should be"; }
[ "$(stat -c %s "$www/small.html")" = "$(stat -c %s "$TL_TMP/got-small.html")" ] ||
  tl_fail "the page's length changed"

echo "== large page, many packets"
fetch big.html "$TL_TMP/got-big.html" || tl_fail "the large page did not come through"
python3 - "$www/big.html" "$TL_TMP/want-big.html" "$TL_TMP/got-big.html" "$SUB1" "$SUB2" <<'PY'
import sys
sent, want, got = (open(p, 'rb').read() for p in sys.argv[1:4])
ports = [p.encode() for p in sys.argv[4:6]]
if len(got) != len(sent):
    sys.exit(f'length changed: {len(sent)} sent, {len(got)} arrived')
# Where a number lies in the page as sent; every other byte must match.
spans = [(i, len(p)) for p in ports for i in range(len(sent)) if sent.startswith(p, i)]
covered = bytearray(len(sent))
as_sent = 0
for at, n in spans:
    covered[at:at + n] = b'\1' * n
    piece = got[at:at + n]
    if piece == sent[at:at + n] and piece != want[at:at + n]:
        as_sent += 1  # a packet boundary cut it
    elif piece != want[at:at + n]:
        sys.exit(f'number at {at} arrived as {piece!r}')
bad = [i for i in range(len(sent)) if not covered[i] and got[i] != want[i]]
if bad:
    sys.exit(f'{len(bad)} bytes outside the numbers changed, first at {bad[0]}')
print(f'{len(spans)} numbers checked, {as_sent} cut by a packet boundary and passed as sent')
PY
[ $? = 0 ] || tl_fail "the large page arrived wrong"

echo "== a subsidiary through its own listener"
got=$(curl --silent --show-error --max-time 30 "http://127.0.0.1:$LOCAL1/index.html") ||
  tl_fail "the subsidiary could not be reached"
[ "$got" = "subsidiary one" ] || tl_fail "the subsidiary answered: $got"
remote_listens "$DYN_PORT" || tl_fail "a web service (port 80) must stay after its circuits close"
tl_stop_connectors

# ---- second session: a plain service, released with its circuit.
echo "== release"
: >"$TL_TMP/manager.log"
CONN_CONTROLLER_EXTRA=(--dynamic "127.0.0.1:$WEB_PORT" --dynamic-name plain)
tl_start_connectors "$WEB_PORT" || tl_fail "$CONN_WHY"
wait_dynamic
remote_listens "$DYN_PORT" || tl_fail "the remote does not listen for the plain service"
fetch small.html "$TL_TMP/got-plain.html" || tl_fail "the plain service did not answer"
cmp "$www/small.html" "$TL_TMP/got-plain.html" || tl_fail "a service without rules changed the page"
for ((i = 0; i < TL_WAIT_SECONDS * 20; i++)); do
  remote_listens "$DYN_PORT" || break
  sleep 0.05
done
remote_listens "$DYN_PORT" && tl_fail "the listener stayed open after the service's circuit closed"
curl --silent --max-time 5 -o /dev/null "http://127.0.0.1:$DYN_PORT/" &&
  tl_fail "a released service still answers"
tl_stop_connectors
echo "html: all checks passed"
