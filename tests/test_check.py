"""`python -m tessar_mod_zelmo check` against the stand-in front end and
loopback services: what it reports, its exit status, and that it leaves the
user's files as they were."""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

from tessar_mod_zelmo import check
from tessar_mod_zelmo import zelmo_env as zelmo_env_module

from conftest import write_user_conf

PASSWORD = "s3cret-Pa55"


@pytest.fixture(autouse=True)
def no_proxies(monkeypatch):
    for name in list(os.environ):
        if name.lower() in check.PROXY_VARIABLES:
            monkeypatch.delenv(name)


@pytest.fixture
def healthy(home, feed_service):
    """A user file, the front end's database, a bundle and a feed service."""
    values = write_user_conf(home, vantix_password=PASSWORD)
    from zelmo_frontend import create_schema

    create_schema(values["sqlite_path"])
    (home / "bundle").mkdir()
    return values


def run_check(capsys, *args):
    status = check.main(["--timeout", "1", *args])
    out = capsys.readouterr().out
    return status, out


def statuses(out):
    """{check: (status, line)} from the report's lines."""
    found = {}
    for line in out.splitlines():
        status, rest = line.split(None, 1)
        found[rest.split(":", 1)[0]] = (status, line)
    return found


def all_files(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files)


def test_healthy_setup_is_all_ok_and_touches_nothing(capsys, home, healthy, feed_service):
    before = all_files(home)
    status, out = run_check(capsys)
    assert status == 0, out
    lines = statuses(out)
    assert list(lines) == ["package", "dependencies", "user file", "database", "pid_path",
                           "bundle_path", "feed service", "proxies"]
    assert all(s == "ok" for s, _ in lines.values()), out
    assert "-> " not in out
    # The file under the home the mod reads: HOME here, USERPROFILE on Windows.
    assert str(home) in lines["user file"][1]
    # The one empty post is all the service received; no journal or other
    # file appeared beside the database, and pid_path was not made.
    assert [p.body for p in feed_service.posts] == [b""]
    assert all_files(home) == before
    assert not os.path.exists(healthy["pid_path"])


def write_yaml(home, text):
    path = home / ".zelmo" / "zelmo.yml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("fault, check_name, expected, words", [
    ("no user file", "user file", "warn", "does not exist"),
    ("empty user file", "user file", "warn", "is empty"),
    ("YAML error", "user file", "FAIL", "line 2, column"),
    ("list at the top", "user file", "FAIL", "is a list, not a mapping"),
    ("port of letters", "user file", "warn", "neither a number nor digits"),
    ("database without tables", "database", "FAIL", "lacks the table algorithms"),
    ("database without a column", "database", "FAIL", "lacks backtests.exception"),
    ("pid_path under a file", "pid_path", "FAIL", "is a file, not a folder"),
    ("no bundle", "bundle_path", "warn", "does not exist"),
    ("pid_path not text", "pid_path", "FAIL", "could not be checked"),
])
def test_each_fault_on_its_own(capsys, home, healthy, fault, check_name, expected, words):
    if fault == "no user file":
        os.remove(home / ".zelmo" / "zelmo.yml")
    elif fault == "empty user file":
        write_yaml(home, "# nothing yet\n")
    elif fault == "YAML error":
        write_yaml(home, "vantix_username: quant\nvantix_host: a: b\n")
    elif fault == "list at the top":
        write_yaml(home, "- vantix_username\n- quant\n")
    elif fault == "port of letters":
        write_user_conf(home, vantix_port="sixteen")
    elif fault in ("database without tables", "database without a column"):
        os.remove(healthy["sqlite_path"])
        with sqlite3.connect(healthy["sqlite_path"]) as conn:
            conn.execute("CREATE TABLE other (id INTEGER)")
            if fault == "database without a column":
                conn.execute("CREATE TABLE algorithms (id, name, securities, code, config, "
                             "last_modified)")
                conn.execute("CREATE TABLE backtests (id, algorithm_id, config, state, comment, "
                             "time_spent, uuid, code)")
        conn.close()
    elif fault == "pid_path under a file":
        (home / "plain").write_text("x")
        write_user_conf(home, pid_path=str(home / "plain" / "pids"))
    elif fault == "no bundle":
        os.rmdir(home / "bundle")
    elif fault == "pid_path not text":
        write_user_conf(home, pid_path=5)
    status, out = run_check(capsys)
    found = statuses(out)
    assert found[check_name][0] == expected, out
    assert words in found[check_name][1]
    if expected != "ok":
        assert " -> " in found[check_name][1]
    assert [c for c, (s, _) in found.items() if s != "ok"] == [check_name], out
    assert status == (1 if expected == "FAIL" else 0)
    assert "Traceback" not in out


@pytest.mark.parametrize("key", check.USER_KEYS)
def test_each_missing_key_fails(capsys, home, key):
    write_user_conf(home, **{key: None})
    status, out = run_check(capsys)
    assert status == 1
    state, line = statuses(out)["user file"]
    assert state == "FAIL" and "lacks " + key in line


def test_missing_database_is_reported_and_not_created(capsys, home, healthy):
    os.remove(healthy["sqlite_path"])
    status, out = run_check(capsys)
    assert status == 1
    assert statuses(out)["database"][0] == "FAIL"
    assert not os.path.exists(healthy["sqlite_path"])


def listening_socket():
    """A loopback socket that accepts connections and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


@pytest.mark.parametrize("service", ["nothing listening", "500", "never answers"])
def test_feed_service_faults(capsys, monkeypatch, healthy, feed_service, service):
    silent = None
    if service == "nothing listening":
        with listening_socket() as s:
            port = s.getsockname()[1]
        monkeypatch.setattr(zelmo_env_module, "FEED_SERVICE_URL",
                            "http://127.0.0.1:{}/api/v1/feedgroup".format(port))
    elif service == "500":
        feed_service.status = 500
    else:
        silent = listening_socket()
        monkeypatch.setattr(zelmo_env_module, "FEED_SERVICE_URL",
                            "http://127.0.0.1:{}/api/v1/feedgroup".format(silent.getsockname()[1]))
    started = time.monotonic()
    try:
        status, out = run_check(capsys)
    finally:
        if silent:
            silent.close()
    assert time.monotonic() - started < 10
    state, line = statuses(out)["feed service"]
    assert status == 1 and state == "FAIL", out
    expected = {"nothing listening": "ConnectionError", "500": "HTTPError: 500",
                "never answers": "ReadTimeout"}[service]
    assert expected in line


@pytest.mark.parametrize("text", [
    # A parse error on the password's line, with the password in the message
    # the parser would give.
    "vantix_username: quant\nvantix_password: *{}\n".format(PASSWORD),
    "vantix_username: quant\nvantix_password: '{}\n".format(PASSWORD),
    "vantix_password: {}\n- oops\n".format(PASSWORD),
])
def test_password_never_printed(capsys, home, healthy, text):
    write_yaml(home, text)
    for args in ((), ("--json",)):
        status, out = run_check(capsys, *args)
        assert status == 1
        assert PASSWORD not in out


def test_password_of_a_good_file_and_a_proxy_not_printed(capsys, healthy, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://quant:{}@proxy.example:3128".format(PASSWORD))
    status, out = run_check(capsys)
    assert status == 0 and PASSWORD not in out
    state, line = statuses(out)["proxies"]
    assert state == "warn" and "proxy.example" in line and "does not use them" in line
    status, out = run_check(capsys, "--json")
    assert status == 0 and PASSWORD not in out


def test_json_holds_the_same_findings(capsys, home, healthy):
    os.rmdir(home / "bundle")
    _, text = run_check(capsys)
    status, out = run_check(capsys, "--json")
    document = json.loads(out)
    assert status == 0 and document["ok"] is True and document["exit_status"] == 0
    assert [(f["status"], f["check"]) for f in document["findings"]] == [
        (s, c) for c, (s, _) in statuses(text).items()]
    bundle = [f for f in document["findings"] if f["check"] == "bundle_path"][0]
    assert bundle["status"] == "warn" and bundle["advice"]
    assert set(document["findings"][0]["details"]["modules"]) == {
        "tessar_mod_zelmo." + m for m in check.NATIVE_MODULES}


def test_command_line_entry(home):
    """`python -m tessar_mod_zelmo check --json` in a process of its own:
    its exit status is what its findings say, and a wrong command is refused."""
    env = dict(os.environ, HOME=str(home), USERPROFILE=str(home))
    done = subprocess.run([sys.executable, "-m", "tessar_mod_zelmo", "check", "--json",
                           "--timeout", "1"], capture_output=True, text=True, env=env, timeout=60)
    document = json.loads(done.stdout)
    assert done.returncode == document["exit_status"]
    assert "Traceback" not in done.stderr
    wrong = subprocess.run([sys.executable, "-m", "tessar_mod_zelmo"], capture_output=True,
                           text=True, env=env, timeout=60)
    assert wrong.returncode == 2 and "usage" in wrong.stderr
