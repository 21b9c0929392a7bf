#!/bin/bash
# The real program under Xvfb with a database it cannot use: a damaged one is
# set aside and the program goes on; one another process holds, and one of
# another schema, end it with status 1 after a window that names the reason
# and the path, and leave the file as it was. Usage: startup_failure_e2e.sh <velmor binary>
set -u
velmor="$1"
# The other XDG folders follow each case's HOME.
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
fails=0
holder=""

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

run_case() {  # name, home, expected reason fragment, expected path
  local name="$1" home="$2" reason="$3" path="$4"
  local out="$home/out.txt" err="$home/err.txt"
  HOME="$home" XDG_DATA_HOME="$home/xdg" XDG_RUNTIME_DIR="$home" VELMOR_TEST_DIALOG_AUTOCLOSE=1 \
    timeout 60 "$velmor" --automation >"$out" 2>"$err"
  local status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status"
  grep -q "^Startup failure dialog shown: .*$reason" "$out" || fail "$name: no dialog with '$reason'"
  grep -q "^Ruta: $path\$" "$out" || fail "$name: the dialog does not name $path"
  grep -q "^Failed to initialize application: " "$err" || fail "$name: no line on standard error"
  [ "$fails" -eq 0 ] || { echo "--- stdout"; cat "$out"; echo "--- stderr"; tail -20 "$err"; }
}

root=$(mktemp -d)
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$root"' EXIT

# A file that is not a database: set aside intact, and the program starts on a fresh one.
home="$root/junk"; db="$home/xdg/Velmor/velmor.db"
mkdir -p "$home/xdg/Velmor"
head -c 8192 /dev/zero | tr '\0' 'x' >"$db"
before=$(sha256sum <"$db")
HOME="$home" XDG_DATA_HOME="$home/xdg" XDG_RUNTIME_DIR="$home" "$velmor" >"$home/out.txt" 2>"$home/err.txt" &
app=$!
# Running on once the file is set aside and the start has gone past the
# database (the files view reads it), rather than at a fixed time.
for _ in $(seq 200); do
  ls "$home/xdg/Velmor/" | grep -q '^velmor.db.broken-' && grep -q '^VisibleIndexedFiles view initialized' "$home/out.txt" \
    && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
sleep 2
kill -0 "$app" 2>/dev/null || fail "not a database: the program did not keep running"
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
aside=$(ls "$home/xdg/Velmor/" | grep '^velmor.db.broken-' | head -1)
[ -n "$aside" ] || fail "not a database: nothing set aside"
[ -n "$aside" ] && { [ "$(sha256sum <"$home/xdg/Velmor/$aside")" = "$before" ] || fail "not a database: the old file changed"; }
grep -q '"level":"ERROR".*velmor.db is damaged' "$home"/xdg/Velmor/logs/velmor_*.log || fail "not a database: no ERROR line"

# A database another process holds.
home="$root/locked"; db="$home/xdg/Velmor/velmor.db"
mkdir -p "$home/xdg/Velmor"
fifo="$root/held"; mkfifo "$fifo"
python3 -c '
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("CREATE TABLE t (x)")
c.execute("BEGIN EXCLUSIVE")
c.execute("INSERT INTO t VALUES (1)")
open(sys.argv[2], "w").write("held\n")
time.sleep(120)
' "$db" "$fifo" &
holder=$!
read -r _ <"$fifo"
run_case "locked database" "$home" "bloqueada por otro proceso" "$db"
kill "$holder"; wait "$holder" 2>/dev/null; holder=""

# A database of another schema: the cause in the window and the log, and
# the file byte for byte as it was (the schema step rolled back).
home="$root/schema"; db="$home/xdg/Velmor/velmor.db"
mkdir -p "$home/xdg/Velmor"
python3 -c '
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT)")
c.execute("INSERT INTO files (path, name) VALUES (?, ?)", ("/docs/informe.txt", "informe.txt"))
c.close()
' "$db"
before=$(sha256sum <"$db")
run_case "another schema" "$home" "no tiene la estructura que espera esta versión.*no such column: has_embeddings" "$db"
grep -q "carpeta de datos ($home/xdg/Velmor)" "$home/out.txt" || fail "another schema: the dialog does not name the data folder"
grep -q "Restablecer aplicación" "$home/out.txt" || fail "another schema: the dialog does not name the reset"
[ "$(sha256sum <"$db")" = "$before" ] || fail "another schema: velmor.db changed"
grep -q '"level":"ERROR".*velmor.db could not be opened: .*no such column: has_embeddings' \
  "$home"/xdg/Velmor/logs/velmor_*.log || fail "another schema: no ERROR line with the cause"
ls "$home/xdg/Velmor/" | grep -q '^velmor.db.broken-' && fail "another schema: the database was set aside"

# The same in the journal mode another program leaves by default, readable
# by others: the start refuses it before switching anything, so its bytes
# (the journal mode among them) and its mode stay as they were.
home="$root/schema-plain"; db="$home/xdg/Velmor/velmor.db"
mkdir -p "$home/xdg/Velmor"
python3 -c '
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT)")
c.execute("INSERT INTO files (path, name) VALUES (?, ?)", ("/docs/informe.txt", "informe.txt"))
c.close()
' "$db"
chmod 0644 "$db"
before=$(sha256sum <"$db")
run_case "another schema, not in WAL mode" "$home" "no such column: has_embeddings" "$db"
[ "$(sha256sum <"$db")" = "$before" ] || fail "another schema, not in WAL mode: velmor.db changed"
[ "$(stat -c %a "$db")" = "644" ] || fail "another schema, not in WAL mode: the file's mode changed to $(stat -c %a "$db")"

[ "$fails" -eq 0 ] && echo "startup failure windows: ok"
exit $((fails > 0))
