"""``python -m tessar_mod_zelmo check``: what a run on this machine would meet.

The mod is silent by design, so when the front end shows nothing this is
how to ask it what it sees.  Each check prints one line, ``ok``, ``warn`` or
``FAIL``, with what it found and, for anything but ``ok``, what to do.  The
checks read; they create and change none of the user's files (the database
is opened read-only and immutable, which makes no journal files either), and
the feed service receives one empty post, what an idle run sends at its end.

A check that cannot run (a permission, a time-out, an import) is a ``FAIL``
with its reason, never a traceback.  Exit status 1 when something would
stop a run, else 0 (warnings alone give 0).
"""
import importlib
import importlib.machinery
import importlib.metadata
import json
import os
import pathlib
import platform
import re
import sqlite3
import sys
import urllib.parse
from typing import NamedTuple, Optional

OK, WARN, FAIL = "ok", "warn", "FAIL"

# The mod's six native modules, as the host imports them.
NATIVE_MODULES = ("conf", "mod", "zelmo_env", "feeder.feeder", "feeder.pellard", "feeder.quillet")
# Distribution names with the module each is imported as.
DEPENDENCY_MODULES = {"numpy": "numpy", "pytz": "pytz", "requests": "requests", "PyYAML": "yaml",
                      "logbook": "logbook", "sqlbuilder-reborn": "sqlbuilder"}
USER_KEYS = ("vantix_username", "vantix_password", "vantix_host", "vantix_port",
             "bundle_path", "sqlite_path", "pid_path")
# The columns the mod writes when it registers a run and records how it ended.
TABLE_COLUMNS = {
    "algorithms": ("id", "name", "securities", "code", "config", "last_modified"),
    "backtests": ("id", "algorithm_id", "config", "state", "comment", "time_spent", "uuid",
                  "code", "exception"),
}
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
DEFAULT_TIMEOUT = 3.0
FEED_SERVICE_URL = "http://127.0.0.1:10300/api/v1/feedgroup"  # when zelmo_env cannot load


class Finding(NamedTuple):
    check: str
    status: str
    found: str
    advice: str = ""
    details: Optional[dict] = None


def _reason(error):
    text = str(error)
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


# --- the package ---------------------------------------------------------------


def check_package():
    try:
        version = importlib.metadata.version("tessar_mod_zelmo")
    except importlib.metadata.PackageNotFoundError:
        version = "(not installed as a distribution)"
    where = "tessar_mod_zelmo {}, {} {} on {} {}".format(
        version, platform.python_implementation(), platform.python_version(),
        platform.system(), platform.machine())
    modules, problems = {}, []
    for name in NATIVE_MODULES:
        full = "tessar_mod_zelmo." + name
        try:
            path = importlib.import_module(full).__file__ or ""
        except Exception as error:
            problems.append("{} cannot be imported ({})".format(full, _reason(error)))
            continue
        modules[full] = path
        if not path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            problems.append("{} is not native ({})".format(full, path))
    details = {"version": version, "python": sys.version, "platform": platform.platform(),
               "modules": modules}
    if problems:
        return Finding("package", FAIL, where + ": " + "; ".join(problems),
                       "reinstall the wheel for this interpreter (pip install --force-reinstall "
                       "tessar_mod_zelmo), and install the host tessar if it is missing", details)
    package = os.path.dirname(os.path.abspath(__file__))
    inside = all(os.path.abspath(p).startswith(package + os.sep) for p in modules.values())
    place = package if inside else ", ".join(modules.values())
    return Finding("package", OK, "{}, six native modules from {}".format(where, place),
                   details=details)


def _version_tuple(text):
    return tuple(int(part) for part in re.findall(r"\d+", text)[:4])


def check_dependencies():
    lowest = {}
    try:
        for requirement in importlib.metadata.requires("tessar_mod_zelmo") or ():
            match = re.match(r"\s*([A-Za-z0-9_.-]+)\s*>=\s*([\w.]+)\s*$", requirement)
            if match:
                lowest[match.group(1).lower()] = match.group(2)
    except importlib.metadata.PackageNotFoundError:
        pass
    found, missing, old, details = [], [], [], {}
    for distribution, module in list(DEPENDENCY_MODULES.items()) + [("tessar", "tessar")]:
        try:
            importlib.import_module(module)
        except Exception as error:
            missing.append("{} ({})".format(distribution, _reason(error)))
            continue
        try:
            version = importlib.metadata.version(distribution)
        except importlib.metadata.PackageNotFoundError:
            version = getattr(sys.modules[module], "__version__", "")
        details[distribution] = version
        found.append("{} {}".format(distribution, version).strip())
        floor = lowest.get(distribution.lower())
        if floor and version and _version_tuple(version) < _version_tuple(floor):
            old.append("{} {} (at least {} is declared)".format(distribution, version, floor))
    if missing:
        return Finding("dependencies", FAIL, "cannot import " + ", ".join(missing),
                       "install what is missing (pip install tessar_mod_zelmo installs all but "
                       "the host tessar)", details)
    if old:
        return Finding("dependencies", WARN, "older than declared: " + ", ".join(old),
                       "upgrade them: pip install --upgrade " +
                       " ".join(d.split()[0] for d in old), details)
    return Finding("dependencies", OK, ", ".join(found), details=details)


# --- the user file ---------------------------------------------------------------


def user_file_path():
    """The path the mod reads: the home directory (HOME on POSIX, USERPROFILE
    on Windows) and "/.zelmo/zelmo.yml", joined as text."""
    return os.path.expanduser("~") + "/.zelmo/zelmo.yml"


def _password_text(text):
    """The password as it is written in the file, when a line names it."""
    for line in text.splitlines():
        match = re.match(r"\s*['\"]?vantix_password['\"]?\s*:\s*(.*?)\s*$", line)
        if match and match.group(1):
            return match.group(1).strip("'\"")
    return None


def _yaml_problem(error, text):
    mark = getattr(error, "problem_mark", None) or getattr(error, "context_mark", None)
    problem = getattr(error, "problem", None) or type(error).__name__
    if mark is None:
        return "a YAML error: {}".format(problem)
    lines = text.splitlines()
    password = _password_text(text)
    # The parser's message may quote what it found there: never the password.
    on_password = ((mark.line < len(lines) and "vantix_password" in lines[mark.line]) or
                   bool(password and password in problem))
    where = "line {}, column {}".format(mark.line + 1, mark.column + 1)
    if on_password:
        return "a YAML error on the vantix_password line ({})".format(where)
    return "a YAML error: {} ({})".format(problem, where)


def check_user_file():
    """The finding and the settings as the mod would read them (None when it
    would not have any)."""
    import yaml

    path = user_file_path()
    if os.name not in ("nt", "posix"):
        return Finding("user file", WARN, "no user file is looked for on this system ({})".format(
            os.name), "the mod stays idle here"), None
    if not os.path.exists(path):
        return Finding("user file", WARN, "{} does not exist: the mod stays idle and runs go on "
                       "without it".format(path),
                       "create it with the keys " + ", ".join(USER_KEYS)), None
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        return Finding("user file", FAIL, "{} cannot be read: {}".format(path, _reason(error)),
                       "make it a readable UTF-8 text file"), None
    loader = yaml.SafeLoader(text)
    loader.name = path
    try:
        settings = loader.get_single_data()
    except yaml.YAMLError as error:
        return Finding("user file", FAIL, "{} holds {}".format(path, _yaml_problem(error, text)),
                       "correct the file there; every run stops at start-up until then"), None
    finally:
        loader.dispose()
    if settings is None:
        return Finding("user file", WARN, "{} is empty: the mod stays idle".format(path),
                       "write the keys " + ", ".join(USER_KEYS) + "; it is read again at the "
                       "next start"), None
    if not isinstance(settings, dict):
        return Finding("user file", FAIL, "the top level of {} is a {}, not a mapping of "
                       "settings".format(path, type(settings).__name__),
                       "write one 'key: value' line for each setting"), None
    missing = [key for key in USER_KEYS if key not in settings]
    if missing:
        return Finding("user file", FAIL, "{} lacks {}".format(path, ", ".join(missing)),
                       "add them; every run stops at start-up until then"), None
    port = settings["vantix_port"]
    if isinstance(port, bool) or not (isinstance(port, int) or
                                      (isinstance(port, str) and port.isdigit())):
        return Finding("user file", WARN, "{}: vantix_port is {!r}, neither a number nor "
                       "digits".format(path, port), "give the data service's port number"), settings
    return Finding("user file", OK, "{} holds all seven settings".format(path)), settings


# --- the database, the identity files' folder, the bundle ------------------------------


def _path_setting(settings, key):
    value = settings[key]
    if not isinstance(value, str) or not value:
        raise ValueError("{} is {!r}, not a path".format(key, value))
    return os.path.abspath(value)


def check_database(settings):
    path = _path_setting(settings, "sqlite_path")
    if not os.path.isfile(path):
        return Finding("database", FAIL, "no database file at {}".format(path),
                       "start the front end once (it creates its database), or correct "
                       "sqlite_path")
    # Read-only and immutable: no lock, no -wal or -shm file, nothing written.
    uri = pathlib.Path(path).as_uri() + "?mode=ro&immutable=1"
    conn = sqlite3.connect(uri, uri=True)
    try:
        missing = []
        for table, columns in TABLE_COLUMNS.items():
            have = {row[1] for row in conn.execute("PRAGMA table_info({})".format(table))}
            if not have:
                missing.append("the table {}".format(table))
            else:
                missing += ["{}.{}".format(table, c) for c in columns if c not in have]
    finally:
        conn.close()
    if missing:
        return Finding("database", FAIL, "{} lacks {}".format(path, ", ".join(missing)),
                       "point sqlite_path at the front end's own database")
    return Finding("database", OK, "{} has the tables algorithms and backtests".format(path))


def _writable_folder(path):
    """Why the mod could not make `path` a folder and write in it, or None."""
    probe = path
    while not os.path.exists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            return "none of its folders exists"
        probe = parent
    if not os.path.isdir(probe):
        return "{} is a file, not a folder".format(probe)
    if not os.access(probe, os.W_OK | os.X_OK):
        return "{} is not writable".format(probe)
    return None


def check_pid_path(settings):
    path = _path_setting(settings, "pid_path")
    problem = _writable_folder(path)
    if problem:
        return Finding("pid_path", FAIL, "{}: {}".format(path, problem),
                       "choose a folder the mod can create and write in")
    state = "exists" if os.path.isdir(path) else "will be created at the first run"
    return Finding("pid_path", OK, "{} {}, writable".format(path, state))


def check_bundle(settings):
    path = settings["bundle_path"]
    if isinstance(path, str) and os.path.exists(path):
        return Finding("bundle_path", OK, "{} exists".format(path))
    return Finding("bundle_path", WARN, "{!r} does not exist: every run sends the front end a "
                   "line saying its bundle is missing".format(path),
                   "correct bundle_path, or download the data bundle there")


# --- the feed service and the environment -------------------------------------------


def check_feed_service(timeout):
    """One empty post, through the mod's own writer, bounded by `timeout`."""
    try:
        from .zelmo_env import FEED_SERVICE_URL as url
    except Exception:
        url = FEED_SERVICE_URL
    from .feeder import pellard

    saved = pellard.FEED_POST_TIMEOUT
    pellard.FEED_POST_TIMEOUT = timeout
    try:
        pellard.FeedWriter(url).flush()
    except Exception as error:
        return Finding("feed service", FAIL, "{}: {}".format(url, _reason(error)),
                       "start the front end: its feed service must listen at that address; "
                       "without it every run stops at its first flush")
    finally:
        pellard.FEED_POST_TIMEOUT = saved
    return Finding("feed service", OK, "{} took an empty post".format(url))


def check_proxies():
    found = []
    for name, value in os.environ.items():
        if name.lower() in PROXY_VARIABLES:
            parts = urllib.parse.urlsplit(value)
            if parts.password is not None:  # keep credentials out of the output
                value = value.replace(parts.password, "***")
            found.append("{}={}".format(name, value))
    if found:
        return Finding("proxies", WARN, "set: " + ", ".join(sorted(found)),
                       "nothing to do: the mod posts to the front end on this machine directly "
                       "and does not use them")
    return Finding("proxies", OK, "none set")


# --- running the checks ---------------------------------------------------------------


def _could_not(name, error):
    return Finding(name, FAIL, "could not be checked: " + _reason(error),
                   "see the reason; the check itself needs to read what a run reads")


def _guarded(name, check, *args):
    try:
        return check(*args)
    except Exception as error:
        return _could_not(name, error)


def run_checks(timeout=DEFAULT_TIMEOUT):
    """The findings, in order."""
    findings = [_guarded("package", check_package),
                _guarded("dependencies", check_dependencies)]
    try:
        user, settings = check_user_file()
    except Exception as error:
        user, settings = _could_not("user file", error), None
    findings.append(user)
    if settings is not None:
        findings += [_guarded("database", check_database, settings),
                     _guarded("pid_path", check_pid_path, settings),
                     _guarded("bundle_path", check_bundle, settings)]
    findings += [_guarded("feed service", check_feed_service, timeout),
                 _guarded("proxies", check_proxies)]
    return findings


def report(findings, as_json=False):
    """The findings as lines of text, or as one JSON document.  No finding
    holds the password: the messages name settings, never their values."""
    failed = any(f.status == FAIL for f in findings)
    if as_json:
        document = {"ok": not failed, "exit_status": int(failed),
                    "findings": [f._asdict() for f in findings]}
        return json.dumps(document, indent=2, ensure_ascii=False)
    lines = []
    for f in findings:
        line = "{:<4}  {}: {}".format(f.status, f.check, f.found)
        if f.advice and f.status != OK:
            line += "  -> " + f.advice
        lines.append(line)
    return "\n".join(lines)


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(
        prog="python -m tessar_mod_zelmo check",
        description="Checks what a backtest with the zelmo mod would meet on this machine.")
    parser.add_argument("--json", action="store_true", help="print the findings as one JSON document")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                        help="seconds the feed service has to answer (default %(default)s)")
    args = parser.parse_args(argv)
    findings = run_checks(args.timeout)
    print(report(findings, args.json))
    return 1 if any(f.status == FAIL for f in findings) else 0
