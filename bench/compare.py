#!/usr/bin/python3
"""Side-by-side start benchmark: the app, the floor program (with and without the web-process sandbox) and
Chromium in --app mode, all on the same bundled board server and page, interleaved, measured from outside by
bench_watch. Each run starts a contender twice in one fresh temporary HOME: cold (the first start ever, empty
caches) and warm (a second start after the first one quit cleanly on SIGTERM, with the caches and profile the
first left behind). Prints a table for each and writes the raw figures as JSON.

With --projects N, each run also starts every contender twice more on a busy board, in a fresh HOME each time:
with one project, and with N projects of 20 finished tasks each; one task runs throughout (started as soon as
the server listens), with a longer settle. A third table gives their idle figures (board requests per minute, the tree's CPU) side by
side, and the big board's against the small one's.

The board wants the key of its launch on every request (the X-Brell-Board-Key header). The app makes its own
and gives it to its web view through its web process extension; the floor gets one made here for each start and
gives it the same way, through the same extension; Chromium's page goes through bench/key-proxy.mjs, a loopback
proxy that adds the header (started before the watcher, so its start and memory are not Chromium's, but each
request's extra hop is).

Run it through bench/compare.sh, which installs, builds and provides the X display.
"""

import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

FIGURES = [
    ("listening", "exec to the server's \"listening\" line", "ms"),
    ("work", "exec to the first-screen data request (GET /api/work)", "ms"),
    ("firstPaint", "exec to the first painted frame (the start picture, where there is one)", "ms"),
    ("firstScreen", "exec to first screen on the display (top strip at its final pixels)", "ms"),
    ("bare", "bare window between the first paint and the first screen", "ms"),
    ("freeze", "longest main-loop freeze before /api/work", "ms"),
    ("pss", "tree PSS, settled", "MiB"),
    ("idleCpu", "idle CPU of the tree, settled", "%"),
    ("idleWakeups", "main-thread wake-ups, settled", "/s"),
    ("exit", "SIGTERM to exit", "ms"),
    ("boardExit", "SIGTERM to the board server's exit", "ms"),
]

BOARD_FIGURES = [
    ("idleRequests", "board requests while idle", "/min"),
    ("idleCpu", "idle CPU of the tree", "%"),
    ("idleWakeups", "main-thread wake-ups while idle", "/s"),
    ("pss", "tree PSS, settled", "MiB"),
]
TASKS_PER_PROJECT = 20
KEY_HEADER = "X-Brell-Board-Key"

MODES = ["cold", "warm"]
MODE_TEXT = {"cold": "the first start in a fresh HOME",
             "warm": "a second start in the same HOME after a clean quit"}

CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run"]


class Start:
    """How one contender starts in one HOME: its command, the board logs to watch, its environment on top of
    the common one, the child that --stop-child ends, the board's key where this start makes it (None: the app
    makes its own and leaves it in its board.json), and the board port that a key proxy must forward to."""

    def __init__(self, argv, logs, env=None, stop_child=None, key=None, proxy=None):
        self.argv, self.logs, self.env, self.stop_child = argv, logs, env or {}, stop_child
        self.key, self.proxy = key, proxy


def new_key():
    return secrets.token_hex(32)


def contenders(build, slow_shell, baseline=None, engine=False):
    bundle = os.path.join(build, "Brell_osk.app", "Contents")
    app = os.path.join(bundle, "MacOS", "Brell_osk")
    node = os.path.join(bundle, "Resources", "node", "bin", "node")
    server = os.path.join(bundle, "Resources", "brell-osk", "board", "packages", "board", "server.mjs")
    extensions = os.path.join(bundle, "Frameworks", "web-extensions")
    floor = os.path.join(build, "bench", "bench_floor")
    chromium = shutil.which("chromium")

    def app_logs(home):
        # The board log: where the app keeps its logs (the macOS-style folder, or the XDG state home).
        return [os.path.join(home, "Library", "Logs", "Brell_osk", "board.log"),
                os.path.join(home, ".local", "state", "Brell_osk", "board.log")]

    def floor_run(*options):
        def start(home):
            log = os.path.join(home, "board.log")
            key = new_key()
            return Start([floor, *options, extensions, node, server, log], [log],
                         {"BRELL_OSK_BOARD_KEY": key}, key=key)
        return start

    result = {
        "app": lambda home: Start([app], app_logs(home)),
        "app, 1 s login shell": lambda home: Start([app], app_logs(home), {"SHELL": slow_shell}),
        "floor": floor_run(),
        "floor, sandbox": floor_run("--sandbox"),
    }
    if engine:
        # The app with the web engine's hardware acceleration off (the policy "never"), as WebKitGTK's own
        # switch turns it off: to see what compositing on the GPU, or on Mesa's software rasteriser under
        # Xvfb, costs the first screen.
        result["app, compositing off"] = lambda home: Start([app], app_logs(home),
                                                             {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    if baseline:
        # Another build of the app (an earlier commit, say), to see what a change moved.
        other = os.path.join(baseline, "Brell_osk.app", "Contents", "MacOS", "Brell_osk")
        result["app, baseline"] = lambda home: Start([other], app_logs(home))
    if chromium:
        def chromium_run(home):
            log = os.path.join(home, "board.log")
            # The server and the browser start together; the browser takes longer to ask for the page than the
            # server takes to listen, and the key proxy holds a request that comes first until the server
            # answers. Only the server gets the key.
            script = ('"$0" "$1" --no-open --port "$4" >"$2" 2>&1 & unset BRELL_OSK_BOARD_KEY; shift 4; '
                      'exec "$@"')
            port, proxy = free_port(), free_port()
            url = "http://127.0.0.1:%d/#/cockpit" % proxy
            key = new_key()
            return Start(["/bin/sh", "-c", script, node, server, log, "", str(port), chromium, "--app=" + url,
                          "--user-data-dir=" + os.path.join(home, "chromium-profile"), "--window-size=1280,820"]
                         + CHROMIUM_FLAGS, [log], {"BRELL_OSK_BOARD_KEY": key}, "node", key=key,
                         proxy=(node, proxy, port))
        result["Chromium"] = chromium_run
    return result


def start_proxy(node, listen_port, board_port, key, env):
    """The key proxy for one start, up and listening, or an exception."""
    proxy = subprocess.Popen([node, os.path.join(HERE, "key-proxy.mjs"), str(listen_port), str(board_port)],
                             env=dict(env, BRELL_OSK_BOARD_KEY=key), stdout=subprocess.PIPE, text=True)
    if proxy.stdout.readline().strip() != "proxying":
        proxy.kill()
        proxy.wait()
        raise RuntimeError("the key proxy did not start on port %d" % listen_port)
    return proxy


def stop_proxy(proxy):
    proxy.terminate()
    try:
        proxy.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proxy.kill()
        proxy.wait()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_once(watch, make, settle, idle):
    """One cold and one warm start in the same fresh HOME."""
    home = tempfile.mkdtemp(prefix="brell-compare.")
    try:
        # What a desktop session has made before any app starts; empty, so the first start fills it.
        make_session_folders(home)
        data = os.path.join(home, "data")
        os.makedirs(data)
        cold = start_once(watch, make, settle, idle, home, data)
        warm = start_once(watch, make, settle, idle, home, data)
        return {"cold": cold, "warm": warm}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def make_session_folders(home):
    # What a desktop session has made before any app starts; empty, so the first start fills it. The runtime
    # folder is this HOME's own, as a session's is its user's: the app leaves its board's key there.
    for folder in (".cache", ".config", os.path.join(".local", "share"), os.path.join(".local", "state")):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)


def board_key(home, port):
    """The key of the app's board on `port`, from the board.json that the app writes, or None before it is
    there."""
    try:
        with open(os.path.join(home, "runtime", "Brell_osk", "board.json")) as f:
            board = json.load(f)
    except (OSError, ValueError):
        return None
    return board.get("key") if board.get("port") == port else None


def seed_board(home, data, projects):
    """Board data of `projects` projects with TASKS_PER_PROJECT finished tasks each, where the app's board and
    the other contenders' servers read it."""
    board = {"projects": [], "tasks": [], "settings": {"theme": None}}
    for p in range(projects):
        slug = "p%03d" % p
        board["projects"].append({"slug": slug, "name": "Project %d" % p, "path": "/srv/projects/" + slug,
                                  "registeredAt": "2026-01-01T00:00:00.000Z"})
        for t in range(TASKS_PER_PROJECT):
            board["tasks"].append({"id": str(uuid.uuid4()), "kind": "task", "state": "done",
                                   "title": "Task %d of %s" % (t, slug), "project": slug, "seconds": 30,
                                   "startedAt": "2026-01-01T00:00:00.000Z",
                                   "finishedAt": "2026-01-01T00:00:30.000Z"})
    text = json.dumps(board)
    for folder in (data, os.path.join(home, ".local", "share", "Brell OSK")):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "board-data.json"), "w") as f:
            f.write(text)


def start_task_when_listening(logs, project, stop, home, key):
    """Starts one long task on the board as soon as its log says where it listens and its key is known (`key`,
    or the app's from its board.json)."""
    while not stop.is_set():
        for log in logs:
            try:
                with open(log) as f:
                    m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", f.read())
            except OSError:
                m = None
            if not m:
                continue
            port = int(m.group(1))
            known = key or board_key(home, port)
            if known:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                body = json.dumps({"title": "bench task", "project": project, "seconds": 3600})
                try:
                    conn.request("POST", "/api/tasks", body, {"Content-Type": "application/json",
                                                              KEY_HEADER: known})
                    answer = conn.getresponse()
                    answer.read()
                    if answer.status >= 300:
                        print("the bench task was refused: %d" % answer.status, file=sys.stderr, flush=True)
                except OSError as err:
                    print("the bench task was not started: %s" % err, file=sys.stderr, flush=True)
                finally:
                    conn.close()
                return
        time.sleep(0.02)
    print("the bench task was not started: the board's port or key never showed", file=sys.stderr, flush=True)


def run_board(watch, make, settle, idle, projects):
    """Two starts on a busy board, each in a fresh HOME: one project, and `projects` projects."""
    result = {}
    for mode, count in (("small", 1), ("big", projects)):
        home = tempfile.mkdtemp(prefix="brell-compare.")
        try:
            make_session_folders(home)
            data = os.path.join(home, "data")
            seed_board(home, data, count)
            result[mode] = start_once(watch, make, settle, idle, home, data, task="p000")
        finally:
            shutil.rmtree(home, ignore_errors=True)
    return result


def start_once(watch, make, settle, idle, home, data, task=None):
    start = make(home)
    argv, logs, stop_child = start.argv, start.logs, start.stop_child
    # A log of the earlier start would be read as this one's.
    for log in logs:
        if os.path.exists(log):
            os.remove(log)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "BOARD_LOG_REQUESTS": "1",
        # No session bus: one started for the display would outlive this run's HOME.
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "SHELL": "/bin/sh",
    })
    for name in ("NODE_OPTIONS", "NODE_PATH", "BRELL_OSK_BOARD_KEY", "BRELL_OSK_BOARD_FD"):
        env.pop(name, None)
    proxy = None
    if start.proxy:
        proxy = start_proxy(*start.proxy, start.key, env)
    env.update(start.env)
    command = [watch, "--settle", str(settle), "--idle", str(idle)]
    for log in logs:
        command += ["--log", log]
    if stop_child:
        command += ["--stop-child", stop_child]
    if argv[0].endswith("/Brell_osk"):
        command += ["--menu-bar", "yes"]
    command += ["--"] + argv
    stop = threading.Event()
    starter = None
    if task:
        starter = threading.Thread(target=start_task_when_listening, args=(logs, task, stop, home, start.key),
                                   daemon=True)
        starter.start()
    try:
        out = subprocess.run(command, env=env, cwd=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=180 + idle)
    finally:
        stop.set()
        if starter:
            starter.join()
        if proxy:
            stop_proxy(proxy)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"error": out.stdout[-500:]}


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt(s, unit):
    if not s:
        return "–"
    digits = 1 if unit in ("%", "/s") else 0
    if s["min"] == s["max"]:
        return "%.*f" % (digits, s["median"])
    return "%.*f (%.*f–%.*f)" % (digits, s["median"], digits, s["min"], digits, s["max"])


def ratio(a, b):
    if not a or not b or not b["median"]:
        return "–"
    return "%.2f" % (a["median"] / b["median"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--idle", type=float, default=3.0)
    parser.add_argument("--only", default=None, help="comma-separated contender names")
    parser.add_argument("--baseline", default=None, help="the build folder of another app build to run too")
    parser.add_argument("--engine", action="store_true", help="also run the app with engine settings changed")
    parser.add_argument("--projects", type=int, default=0,
                        help="also measure the idle figures on a board of this many projects with one running task")
    parser.add_argument("--board-idle", type=float, default=30.0, help="the idle window on the busy boards (s)")
    # The page's first look after its start, and the task started as the server listens, read a big board's data
    # again; measured from the first data request, 3 s is not enough for that to pass on a slow machine.
    parser.add_argument("--board-settle", type=float, default=10.0, help="the settle on the busy boards (s)")
    args = parser.parse_args()

    watch = os.path.join(args.build, "bench", "bench_watch")
    slow_shell = os.path.join(HERE, "slow-login-shell.sh")
    all_contenders = contenders(args.build, slow_shell, args.baseline, args.engine)
    if args.only:
        # Names hold ", " themselves ("floor, sandbox"): only a comma without a space after it separates.
        wanted = [n.strip() for n in re.split(r",(?! )", args.only)]
        all_contenders = {n: m for n, m in all_contenders.items() if n in wanted}
    names = list(all_contenders)
    raw = {name: [] for name in names}
    for r in range(args.runs):
        # Interleaved, and in a turned order each round, so that no contender always follows the same one.
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            result = run_once(watch, all_contenders[name], args.settle, args.idle)
            raw[name].append(result)
            if args.projects:
                result.update(run_board(watch, all_contenders[name], args.board_settle, args.board_idle,
                                        args.projects))
            for mode in result:
                print("run %d %-22s %-5s %s" % (r + 1, name, mode, json.dumps(result[mode])), file=sys.stderr,
                      flush=True)

    stats = {mode: {name: {key: summary([run[mode].get(key) for run in raw[name]]) for key, _, _ in FIGURES}
                    for name in names} for mode in MODES}
    outlived = {name: sorted({p for run in raw[name] for mode in MODES for p in run[mode].get("outlived", [])})
                for name in names}

    header = ["figure"] + names
    ratios = [("app/floor", "floor"), ("app/floor, sandbox", "floor, sandbox"), ("app/Chromium", "Chromium"),
              ("app/baseline", "app, baseline")]
    ratios = [(label, other) for label, other in ratios if other in names and "app" in names]
    header += [label for label, _ in ratios]
    tables = {}
    for mode in MODES:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for key, label, unit in FIGURES:
            row = ["%s (%s)" % (label, unit)] + [fmt(stats[mode][n][key], unit) for n in names]
            row += [ratio(stats[mode]["app"][key], stats[mode][other][key]) for _, other in ratios]
            lines.append("| " + " | ".join(row) + " |")
        if mode == MODES[-1]:
            row = ["processes left after the quit"] + [", ".join(outlived[n]) or "none" for n in names]
            row += [""] * len(ratios)
            lines.append("| " + " | ".join(row) + " |")
        tables[mode] = "\n".join(lines)
        print("%s: %s; %d runs each, interleaved; median (min–max)\n" % (mode, MODE_TEXT[mode], args.runs))
        print(tables[mode])
        print()
    board_modes = ["small", "big"] if args.projects else []
    if board_modes:
        stats.update({mode: {name: {key: summary([run[mode].get(key) for run in raw[name]])
                                    for key, _, _ in BOARD_FIGURES} for name in names} for mode in board_modes})
        header = ["figure"]
        for n in names:
            header += ["%s, 1 project" % n, "%s, %d projects" % (n, args.projects), "%s, big/small" % n]
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for key, label, unit in BOARD_FIGURES:
            row = ["%s (%s)" % (label, unit)]
            for n in names:
                small, big = stats["small"][n][key], stats["big"][n][key]
                row += [fmt(small, unit), fmt(big, unit), ratio(big, small)]
            lines.append("| " + " | ".join(row) + " |")
        tables["board"] = "\n".join(lines)
        print("board: one running task on a board of 1 project and of %d projects of %d finished tasks, over %g s "
              "idle; %d runs each; median (min–max)\n" % (args.projects, TASKS_PER_PROJECT, args.board_idle,
                                                         args.runs))
        print(tables["board"])
        print()
    table = "\n\n".join("%s:\n\n%s" % (mode, tables[mode]) for mode in tables)

    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            json.dump({"runs": args.runs, "settle": args.settle, "idle": args.idle, "raw": raw,
                       "summary": stats, "outlived": outlived, "table": table}, f, indent=1)
        print("\nraw figures: %s" % args.out)


if __name__ == "__main__":
    main()
