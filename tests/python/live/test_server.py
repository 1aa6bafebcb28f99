"""`ledgerly serve` over a real loopback socket: the API gives what the
command line gives, refuses bad parameters by name, keeps to its security
rules, and follows the logs as they grow. `ledgerly status` with and
without a server."""

import http.client
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import PRICES, event_log, line, message_line, write
from faults import injector, preloading
from served import Served, environment, ledgerly_command, recent


def make_tree(root):
    write(
        root,
        "work/alpha/s1.jsonl",
        event_log(
            "e-1",
            "/w/alpha",
            "Model-X",
            [("2025-03-14T09:10:00Z", 1000, 400, 200, 50), ("2025-03-14T23:30:00Z", 2000, 1000, 300, 100)],
        ),
    )
    write(
        root,
        "work/alpha/conv.jsonl",
        message_line(
            "2025-03-15T10:00:00Z",
            "m1",
            "alpha-4-5-20250929",
            inp=10,
            out=100,
            read=500,
            write_5m=300,
            write_1h=200,
            cwd="/w/alpha",
        )
        + message_line("2025-03-15T16:30:00Z", "m2", "Beta-3", inp=20, out=50, write_5m=100, cwd="/w/alpha"),
    )
    write(
        root,
        "misc/x/agent-1.jsonl",
        message_line("2025-03-20T08:00:00Z", "m3", "alpha-4-5", inp=5, out=10, cwd="/w/beta"),
    )
    write(root, "live/now.jsonl", recent(20, "n1", inp=100, out=2000, read=3000))
    write(root, "misc/notes.jsonl", line({"note": "not a session log"}))
    return root


def make_prices(folder):
    path = folder / "prices.toml"
    path.write_text(PRICES)
    return path


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "logs")


@pytest.fixture
def prices(tmp_path):
    return make_prices(tmp_path)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One server for the tests that only read: (server, tree, prices)."""
    folder = tmp_path_factory.mktemp("shared")
    tree, prices = make_tree(folder / "logs"), make_prices(folder)
    with Served(tree, folder, "--tz", "UTC", "--prices", prices) as served:
        yield served, tree, prices


@pytest.fixture
def server(tree, prices, tmp_path):
    with Served(tree, tmp_path, "--tz", "UTC", "--prices", prices) as served:
        # Once its watch runs, the server lists everything once more (what
        # changed before the watch began raised no notification); the tests
        # start after that, so that their changes are followed path by path.
        served.wait_for("/api/v1/scan", lambda d: d["ticks"] >= 2)
        yield served


def cli_json(cli, *args):
    done = cli(*map(str, args), "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Each API query and the command whose --json it must equal.
TWINS = [
    ("group=day", ["daily"]),
    ("group=week&breakdown=true", ["weekly", "--breakdown"]),
    ("group=month&since=2025-03-15", ["monthly", "--since", "2025-03-15"]),
    ("group=model&model=alpha-*&model=beta-3", ["models", "--model", "alpha-*", "--model", "beta-3"]),
    (
        "group=project&project=/w/a*&until=2025-03-15T12:00:00Z",
        ["projects", "--project", "/w/a*", "--until", "2025-03-15T12:00:00Z"],
    ),
    ("group=block&tz=Asia/Kolkata", ["blocks", "--tz", "Asia/Kolkata"]),
]


def test_reports_equal_the_command_line(shared, cli):
    server, tree, prices = shared
    for query, command in TWINS:
        status, head, data = server.get("/api/v1/report?" + query)
        assert status == 200, data
        assert head["content-type"] == "application/json" and head["cache-control"] == "no-store"
        args = command + ["--source", tree, "--prices", prices]
        if "--tz" not in command:
            args += ["--tz", "UTC"]
        assert data == cli_json(cli, *args), query
    _s, _h, combined = server.get("/api/v1/report?group=day,model&tz=Europe/Berlin")
    assert [set(r) >= {"day", "model"} for r in combined["rows"]] == [True] * len(combined["rows"])
    # Answers are cached per generation; a second ask gives the same bytes.
    first, again = (server.request("GET", "/api/v1/report?group=model")[2] for _ in range(2))
    assert first == again


def test_sessions_equal_the_command_line(shared, cli):
    server, tree, prices = shared
    conv = tree / "work" / "alpha" / "conv.jsonl"
    for query, command in (
        ("", []),
        ("sort=tokens&top=2&since=2025-03-15", ["--sort", "tokens", "--top", "2", "--since", "2025-03-15"]),
        ("id=conv&tz=Asia/Kolkata", ["--id", "conv", "--tz", "Asia/Kolkata"]),
        # The forms people type: an order by time, a project by its last part, a relative date.
        (
            "sort=recent&project=alpha&until=yesterday",
            ["--sort", "recent", "--project", "alpha", "--until", "yesterday"],
        ),
        ("id=%s&project=/w/alpha" % conv, ["--id", conv, "--project", "/w/alpha"]),
    ):
        status, _head, data = server.get("/api/v1/sessions?" + query)
        assert status == 200, data
        args = ["sessions", *command, "--source", tree, "--prices", prices]
        if "--tz" not in command:
            args += ["--tz", "UTC"]
        assert data == cli_json(cli, *args), query
    for query, parameter, message in (
        ("sort=size", "sort", "expected one of cost, tokens, recent"),
        ("top=0", "top", "expected 1 to"),
        ("top=x", "top", "whole number"),
        ("id=nope", "id", "no session has the id 'nope'"),
        ("id=", "id", "name a session"),
    ):
        status, _head, data = server.get("/api/v1/sessions?" + query)
        assert (status, data["parameter"]) == (400, parameter) and message in data["error"], query


def test_other_endpoints(shared, cli):
    server, tree, _prices = shared
    status, _h, data = server.get("/api/v1/status")
    assert status == 200
    assert data["today"]["total_tokens"] == 5100 and data["priced"] is True
    assert data["block"]["total_tokens"] == 5100 and 0 < data["block"]["seconds_left"] <= 5 * 3600
    assert data["block"]["projected_tokens"] >= 5100 and data["burn"]["tokens_per_minute"] == 5100 / 60
    assert server.get("/api/v1/status?model=beta-*")[2]["today"]["total_tokens"] == 0
    # Limits: the largest closed block's (2,300 tokens; 0.004375 of priced usage), and one session by name.
    largest = server.get("/api/v1/status?limit=max")[2]["limits"]
    assert [(u["name"], u["limit"], u["used"], u["source"]) for u in largest] == [
        ("block_tokens", 2300, 5100, "largest block"),
        ("block_cost", 0.004375, data["block"]["priced_cost"], "largest block"),
    ]
    assert largest[0]["passed"] and data["limits"] == []  # the server has no [limits] of its own
    session = server.get("/api/v1/status?session=now")[2]["session"]
    assert (session["id"], session["total_tokens"], session["cost"]) == ("now", 5100, data["today"]["cost"])
    for query, parameter, message in (
        ("limit=min", "limit", "the only value is max"),
        ("session=nope", "session", "no session has the id 'nope'"),
        ("session=", "session", "name a session"),
    ):
        status, _h, error = server.get("/api/v1/status?" + query)
        assert (status, error["parameter"]) == (400, parameter) and message in error["error"], query

    _s, _h, scan = server.get("/api/v1/scan")
    assert (scan["files"], scan["skipped"], scan["mode"]) == (4, 1, "notify")
    assert scan["last_tick"]["kind"] == "rescan" and scan["engine"]["scanned"] == 4

    _s, _h, sources = server.get("/api/v1/sources")
    listed = cli_json(cli, "sources", "--source", tree)
    for source in listed["sources"]:  # the command alone reads each source's logs to count damaged lines
        del source["malformed"], source["invalid_usage"]
    assert sources == listed

    assert server.get("/api/v1")[2]["endpoints"][0] == "/api/v1/report"
    for path, kind, needle in (
        ("/", "text/html", b"<title>ledgerly"),
        ("/static/app.js", "text/javascript", b'API + "/events"'),
        ("/static/style.css", "text/css", b"prefers-color-scheme"),
    ):
        status, head, body = server.request("GET", path)
        assert status == 200 and head["content-type"].startswith(kind) and needle in body
        status, head, body = server.request("HEAD", path)
        assert status == 200 and body == b""


@pytest.mark.parametrize(
    "query, parameter, message",
    [
        ("group=dya", "group", "unknown dimension 'dya'"),
        ("group=block,day", "group", "cannot be combined"),
        ("since=2025-02-30", "since", "is not a date"),
        ("since=2025-03-16&until=2025-03-15", "since", "is after its end"),
        ("tz=Mars/Base", "tz", "unknown time zone 'Mars/Base'"),
        ("breakdown=maybe", "breakdown", "expected true or false"),
        ("colour=blue", "colour", "unknown parameter"),
        ("group=day&group=model", "group", "given more than once"),
        ("model=", None, None),  # an empty glob list means no filter
    ],
)
def test_bad_parameters_name_the_parameter(shared, query, parameter, message):
    server = shared[0]
    status, head, data = server.get("/api/v1/report?" + query)
    if parameter is None:
        assert status == 200
        return
    assert status == 400 and head["content-type"] == "application/json"
    assert data["parameter"] == parameter and message in data["error"]
    assert server.get("/api/v1/status?since=2025-03-01")[2]["parameter"] == "since"  # status takes no range


def test_unknown_paths_and_methods(shared):
    server = shared[0]
    for path in ("/api/v2/report", "/api/v1/report/x", "/static/../pyproject.toml", "/etc/passwd", "/favicon.ico"):
        status, head, body = server.request("GET", path)
        assert status == 404 and json.loads(body) == {"error": "not found"}, path
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        status, head, body = server.request(method, "/api/v1/report")
        assert status == 405 and head["allow"] == "GET, HEAD" and json.loads(body)["error"] == "method not allowed"
    # A page on another site that rebinds its name to 127.0.0.1 sends its own Host: refused.
    status, _h, _d = server.get("/api/v1/status", host="attacker.example:%d" % server.port)
    assert status == 421
    assert server.get("/api/v1/status", host="localhost:%d" % server.port)[0] == 200


def test_token_rule(tree, tmp_path, cli):
    # Another address than loopback needs a token; nothing is bound without one.
    done = cli("serve", "--source", tree, "--host", "0.0.0.0", "--port", "0")
    assert done.returncode == 2 and "give --token" in done.stderr and "Traceback" not in done.stderr
    token = "s3cret-token-for-tests"
    with Served(tree, tmp_path, "--host", "0.0.0.0", "--token", token) as server:
        assert "other machines can connect" in server.banner
        assert server.get("/api/v1/status")[0] == 401
        assert server.get("/api/v1/status", {"Authorization": "Bearer wrong-token-of-same-size"})[0] == 401
        assert server.get("/api/v1/status", {"Authorization": "Bearer " + token})[0] == 200
        assert server.get("/api/v1/status", host="anything.example")[0] == 401  # the token guards, not the Host
        # The dashboard: /?token=... sets a cookie and drops the token from the address.
        assert server.request("GET", "/?token=wrong")[0] == 401
        status, head, _b = server.request("GET", "/?token=" + token)
        assert status == 303 and head["location"] == "/" and "httponly" in head["set-cookie"].lower()
        cookie = head["set-cookie"].split(";")[0]
        assert server.request("GET", "/static/app.js", {"Cookie": cookie})[0] == 200
        assert server.get("/api/v1/report", {"Cookie": "ledgerly_token=nope"})[0] == 401
        assert server.stop()[0] == 0


def test_appended_lines_new_files_and_removals_show_up(server, tree, prices, cli):
    before = server.get("/api/v1/scan")[2]["generation"]
    with open(tree / "work" / "alpha" / "conv.jsonl", "a") as f:
        f.write(message_line("2025-03-15T18:00:00Z", "m4", "beta-3", inp=7, out=700))
    data = server.wait_for("/api/v1/report?group=model", lambda d: d["totals"]["output"] == 2660 + 700)
    assert {r["model"]: r["output"] for r in data["rows"]}["beta-3"] == 750
    scan = server.get("/api/v1/scan")[2]
    assert scan["generation"] > before and scan["last_tick"]["kind"] == "update"
    assert scan["last_tick"]["looked_at"] <= 5  # the changed file and its folders, not the tree

    write(tree, "brand/new/deep/s9.jsonl", message_line("2025-03-16T01:00:00Z", "m9", "mini-5-pro", inp=1, out=2))
    server.wait_for("/api/v1/report?group=model", lambda d: "mini-5-pro" in [r["model"] for r in d["rows"]])
    os.unlink(tree / "misc" / "x" / "agent-1.jsonl")
    data = server.wait_for("/api/v1/report?group=project", lambda d: "/w/beta" not in [r["project"] for r in d["rows"]])
    args = ["projects", "--source", tree, "--prices", prices, "--tz", "UTC"]
    assert data == cli_json(cli, *args)
    assert server.stop()[0] == 0


def test_the_server_starts_from_its_saved_state_and_saves_it_on_leaving(tree, tmp_path, cli, tmp_path_factory):
    # Polling: a change made before notifications are set up is seen at once.
    with Served(tree, tmp_path, "--tz", "UTC", "--poll", "--interval", "0.2") as server:
        with open(tree / "work" / "alpha" / "conv.jsonl", "a") as f:
            f.write(message_line("2025-03-15T18:00:00Z", "m4", "beta-3", inp=7, out=700))
        server.wait_for("/api/v1/report?group=model", lambda d: d["totals"]["output"] == 2660 + 700)
        assert server.stop()[0] == 0
    expected = cli_json(cli, "models", "--source", tree, "--tz", "UTC", "--no-cache")
    # Started again from the state saved on leaving, the server opens no log
    # (it could not: every open of one fails) and answers the same.
    switch = tmp_path / "no-opens"
    switch.write_text("")
    faults = {"LEDGERLY_FAULT_MATCH": str(tree), "LEDGERLY_FAULT_EMFILE": str(switch)}
    with Served(
        tree, tmp_path, "--tz", "UTC", env={"LD_PRELOAD": preloading(injector(tmp_path_factory)), **faults}
    ) as again:
        assert again.get("/api/v1/report?group=model")[2] == expected


def test_polling_without_notifications(tree, tmp_path):
    with Served(tree, tmp_path, "--poll", "--interval", "0.2") as server:
        assert server.get("/api/v1/scan")[2]["mode"] == "poll"
        with open(tree / "live" / "now.jsonl", "a") as f:
            f.write(recent(1, "n2", inp=1, out=1))
        server.wait_for("/api/v1/status", lambda d: d["today"]["total_tokens"] == 5102)


LIBRARY_SERVER = """
import sys
from ledgerly.live.serve import ServeOptions, serve
from ledgerly.sources import Source
from ledgerly.timezones import resolve_zone
from ledgerly.prices import load_prices

def started(s):
    sys.stderr.write("serving %s\\n" % s.url)
    sys.stderr.flush()

options = ServeOptions([Source(sys.argv[1])], resolve_zone("UTC"), prices=load_prices(sys.argv[2]), port=0)
run = lambda: serve(options, warn=print, started=started, stopped=lambda live: sys.stderr.write("stopped\\n"))
if sys.argv[3] == "main":
    run()
else:  # on a thread of its own, which may not set signal handlers: the process's stay as they are
    import threading
    threading.Thread(target=run, daemon=True).start()
    threading.Event().wait()
"""


@pytest.mark.parametrize("thread", ["main", "other"])
def test_a_server_started_from_the_library(tree, prices, tmp_path, cli, thread):
    served = Served(tree, tmp_path)
    served.command, served.args = [sys.executable, "-c", LIBRARY_SERVER], [str(tree), str(prices), thread]
    with served:
        status, _head, data = served.get("/api/v1/report?group=model")
        assert status == 200
        assert data == cli_json(cli, "models", "--source", tree, "--prices", prices, "--tz", "UTC")
        assert (served.runtime / "server.json").exists()
        code, err = served.stop(signal.SIGTERM)
    assert "Traceback" not in err
    if thread == "main":  # SIGTERM stops it as Ctrl-C does, and it cleans up after itself
        assert code == 0 and err.endswith("stopped\n")
        assert not (served.runtime / "server.json").exists()
    else:  # the process's own SIGTERM disposition ends it
        assert code == -signal.SIGTERM


@pytest.mark.parametrize("failing", ["tick", "write_server_info"])
def test_a_start_that_fails_after_binding_closes_its_sockets(tree, tmp_path, monkeypatch, failing):
    """The first read of the logs (or writing the address file) fails once
    the sockets are bound: the error comes through, and no socket stays
    open, no socket file or address file is left, the lock is free."""
    from ledgerly.live import address
    from ledgerly.live import serve as serving
    from ledgerly.live.ticks import LiveLedger
    from ledgerly.sources import Source
    from ledgerly.timezones import resolve_zone

    monkeypatch.setenv("LEDGERLY_RUNTIME_DIR", str(tmp_path / "run"))
    bound = []
    bind_tcp, bind_unix = serving.bind_tcp, serving.bind_unix
    monkeypatch.setattr(serving, "bind_tcp", lambda *a: bound.append(bind_tcp(*a)) or bound[-1])
    monkeypatch.setattr(serving, "bind_unix", lambda *a: bound.append(bind_unix(*a)) or bound[-1])

    def broken(*args, **kwargs):
        raise OSError(5, "Input/output error")

    if failing == "tick":
        monkeypatch.setattr(LiveLedger, "tick", broken)
    else:
        monkeypatch.setattr(address, failing, broken)
    options = serving.ServeOptions([Source(str(tree))], resolve_zone("UTC"), port=0)
    with pytest.raises(OSError, match="Input/output error"):
        serving.serve(options, warn=print)
    tcp, (unix, _identity) = bound
    assert tcp.fileno() == -1 and unix.fileno() == -1
    assert sorted(os.listdir(tmp_path / "run")) == ["server.lock"]
    lock = address.lock_server(str(tmp_path / "run"))
    assert lock is not None
    os.close(lock)


def test_event_stream_announces_each_change(server, tree):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    connection.request("GET", "/api/v1/events")
    response = connection.getresponse()
    assert response.status == 200 and response.getheader("content-type").startswith("text/event-stream")

    def next_update():
        fields = {}
        while True:
            raw = response.fp.readline().decode()
            if raw == "\n" and "event" in fields:
                return fields
            if ":" in raw and not raw.startswith(":"):
                name, value = raw.rstrip("\n").split(":", 1)
                fields[name] = value.strip()

    first = json.loads(next_update()["data"])
    with open(tree / "live" / "now.jsonl", "a") as f:
        f.write(recent(0, "n3", out=5))
    second = json.loads(next_update()["data"])
    assert second["generation"] == first["generation"] + 1
    connection.close()
    code, err = server.stop()  # an open stream does not hold the server up
    assert code == 0 and "Traceback" not in err


# ---------------------------------------------------------------------------
# ledgerly status


def status_cli(home, runtime, *args, env=None, unix_sockets=True, data=None):
    return subprocess.run(
        [*ledgerly_command(unix_sockets), "status", *map(str, args)],
        input=data,
        stdin=subprocess.DEVNULL if data is None else None,
        capture_output=True,
        text=True,
        env=environment(home, runtime, env),
        timeout=120,
    )


def test_status_with_and_without_a_server(tree, prices, tmp_path):
    home, runtime = tmp_path / "home", tmp_path / "run"
    alone = status_cli(home, runtime, "--json", "--source", tree, "--prices", prices)
    assert alone.returncode == 0, alone.stderr
    alone = json.loads(alone.stdout)
    assert alone["source"] == "scan" and alone["today"]["total_tokens"] == 5100
    with Served(tree, tmp_path, "--prices", prices):
        asked = status_cli(home, runtime, "--json")
        assert asked.returncode == 0, asked.stderr
        asked = json.loads(asked.stdout)
        assert asked["source"] == "server"
        for key in ("today", "today_models", "priced", "timezone"):
            assert asked[key] == alone[key], key
        assert asked["block"]["total_tokens"] == alone["block"]["total_tokens"]
        line_ = status_cli(home, runtime).stdout
        assert line_.startswith("5.1K today ") and "block " in line_ and line_.count("\n") == 1
        formatted = status_cli(home, runtime, "--format", "{today_tokens_exact} tokens, {{{block_left}}}").stdout
        assert formatted.startswith("5100 tokens, {") and formatted.endswith("m}\n")
        # The session an agent names on stdin, asked of the server; one it cannot name is a warning.
        named = status_cli(home, runtime, "--json", data='{"session_id": "now"}')
        assert named.returncode == 0 and named.stderr == ""
        assert json.loads(named.stdout)["session"]["total_tokens"] == 5100
        unknown = status_cli(home, runtime, data='{"session_id": "nope"}')
        assert unknown.returncode == 0 and unknown.stdout.startswith("5.1K today ")
        assert (
            unknown.stderr
            == "ledgerly: warning: session: no session has the id 'nope' (ledgerly sessions lists them)\n"
        )
        bad = status_cli(home, runtime, "--tz", "Mars/Base")
        assert bad.returncode == 2 and bad.stderr == "ledgerly: error: --tz: unknown time zone 'Mars/Base'\n"
    # The server is gone; its address file too. A stale one is no problem either.
    assert not (runtime / "server.json").exists()
    runtime.mkdir(exist_ok=True)
    (runtime / "server.json").write_text(json.dumps({"pid": 1, "url": "http://127.0.0.1:9/", "socket": None}))
    done = status_cli(home, runtime, "--source", tree)
    assert done.returncode == 0 and done.stdout.startswith("5.1K today")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--format", "{nope}"], "--format: unknown field {nope}"),
        (["--format", "{today_tokens"], "--format: unmatched '{'"),
        (["--source", "/does/not/exist"], "source /does/not/exist: does not exist"),
        (["--timeout", "x"], "argument --timeout"),
    ],
)
def test_status_failures_are_one_line_or_the_marker(tree, tmp_path, args, message):
    home, runtime = tmp_path / "home", tmp_path / "run"
    done = status_cli(home, runtime, "--source", tree, *args)
    assert done.returncode == 2 and done.stdout == "" and done.stderr.count("\n") == 1
    assert message in done.stderr and "Traceback" not in done.stderr
    quiet = status_cli(home, runtime, "--source", tree, *args, "--quiet-errors")
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "ledgerly?\n", "")


def test_status_from_a_server_loads_no_report_machinery(tree, tmp_path):
    """Asking a server must stay cheap: neither numpy nor rich is imported."""
    with Served(tree, tmp_path):
        code = (
            "import sys, ledgerly.cli as c; status = c.main(['status']); "
            "sys.stderr.write(str(sorted(m for m in sys.modules if m.split('.')[0] in ('numpy', 'rich'))))"
        )
        done = subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=environment(tmp_path / "home", tmp_path / "run"),
            timeout=60,
        )
        assert done.returncode == 0 and done.stdout.startswith("5.1K today")
        assert done.stderr == "[]"
