"""A parameter sweep: many short backtests, one after another, in one process.

    .venv/bin/python bench/sweep.py [--runs 200] [--lines 40]

Each run goes through the stand-in host (tessar.runner.run) with a new mod
object: a registered run of five trading days that logs `--lines` lines in
all, posting to the minimal server in a process of its own.  In the first
and the last run the strategy also times a burst of log lines with the run's
feed writer held from flushing, so that no post (and none of the server's
time) is in the figure; beside it, the floor: the same burst on a logger
whose only handler does nothing.  After every run, and a collection: the
ended runs still alive, the process's open descriptors and its resident
memory (Linux).  Prints the figures and writes bench/results/sweep.json.

The strategy imports this module for the burst (time_log_lines)."""
import argparse
import os
import time

BURST = 2000  # log lines a burst
DAYS = 5

STRATEGY = '''
import sweep

LINES = {lines}
PROBE = {probe}

def init(context):
    context.day = 0

def handle_bar(context, bar):
    context.day += 1
    for i in range(LINES // {days} + (context.day <= LINES % {days})):
        logger.info("day {{}} line {{}}", context.day, i)
    if PROBE and context.day == 1:
        sweep.time_log_lines(logger)
'''

line_costs = []  # (mod, floor) seconds a line, one pair per probed run


def best_per_line(log, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        for i in range(BURST):
            log.info("burst line {}", i)
        best = min(best, (time.perf_counter() - started) / BURST)
    return best


def time_log_lines(logger):
    """Called by the strategy on its first day: a burst through the mod's
    handler with its writer held from flushing, and the floor's burst."""
    import logbook
    from common import DoNothingHandler

    # The run's own handler is the last (a build that left ended runs'
    # handlers on the logger has more).
    handler = [h for h in logger.handlers if type(h).__name__ == "LogHandler"][-1]
    writer = handler.send_quillet.__self__.zelmo_env.feeds_writer
    held = writer.threshold, writer.last_flush_time
    writer.threshold, writer.last_flush_time = 10 ** 12, 1e18
    try:
        mod = best_per_line(logger)
    finally:
        writer.threshold, writer.last_flush_time = held
        del writer.feeds_queue["log_feeds"][-5 * BURST:]  # not posted: no run's lines
    floor_logger = logbook.Logger("floor")
    floor_logger.handlers.append(DoNothingHandler(bubble=True))
    line_costs.append((mod, best_per_line(floor_logger)))


def resident_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except OSError:
        return None


def open_descriptors():
    try:
        return len(os.listdir("/proc/self/fd"))
    except OSError:
        return None


def sweep(runs, lines, work, url):
    import datetime
    import gc
    import weakref

    import logbook
    from tessar.environment import Environment
    from tessar.runner import run
    from tessar_mod_zelmo import zelmo_env as zelmo_env_module

    logbook.NullHandler().push_application()  # no line of the runs on stderr
    zelmo_env_module.FEED_SERVICE_URL = url
    start = datetime.date(2021, 1, 4)
    end = start + datetime.timedelta(days=DAYS - 1)
    strategies = {}
    for probe in (False, True):
        path = work / "strategy_{}.py".format(probe)
        path.write_text(STRATEGY.format(lines=lines, probe=probe, days=DAYS), encoding="utf-8")
        strategies[probe] = str(path)

    ended, rows, run_seconds = [], [], 0.0
    for number in range(runs):
        probe = number in (0, runs - 1)
        started = time.perf_counter()
        result = run(strategies[probe], start, end, progress=False)
        run_seconds += time.perf_counter() - started
        if result.exception is not None:
            raise result.exception
        ended.append(weakref.ref(result.mods[0].zelmo_env))
        del result
        Environment.clear()
        gc.collect()
        rows.append({"run": number + 1, "alive": sum(r() is not None for r in ended),
                     "descriptors": open_descriptors(), "resident_kib": resident_kib()})
    return rows, run_seconds


def main():
    import sys
    import tempfile
    from pathlib import Path

    import yaml
    from common import save_results, start_minimal_server, stop
    from zelmo_frontend import create_schema

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--lines", type=int, default=40, help="log lines a run")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="zelmo-sweep-"))
    (work / ".zelmo").mkdir()
    settings = {"vantix_username": "b", "vantix_password": "b", "vantix_host": "127.0.0.1",
                "vantix_port": 1, "bundle_path": str(work), "sqlite_path": str(work / "front.db"),
                "pid_path": str(work / "pids")}
    (work / ".zelmo" / "zelmo.yml").write_text(yaml.safe_dump(settings))
    create_schema(settings["sqlite_path"])
    os.environ["HOME"] = os.environ["USERPROFILE"] = str(work)
    sys.modules.setdefault("sweep", sys.modules[__name__])  # the strategy's `import sweep`

    server, url = start_minimal_server()
    try:
        rows, run_seconds = sweep(args.runs, args.lines, work, url)
    finally:
        stop(server)

    (first_mod, first_floor), (last_mod, last_floor) = line_costs
    first, last = rows[0], rows[-1]
    tenth = rows[min(9, len(rows) - 1)]
    per_run_kib = None
    if last["resident_kib"] is not None and len(rows) > 10:
        per_run_kib = (last["resident_kib"] - tenth["resident_kib"]) / (len(rows) - 10)
    figures = {
        "runs": args.runs, "lines_per_run": args.lines, "days_per_run": DAYS,
        "sweep_s": run_seconds, "per_run_ms": run_seconds / args.runs * 1e3,
        "log_line_first_run_us": first_mod * 1e6, "log_line_last_run_us": last_mod * 1e6,
        "floor_first_run_us": first_floor * 1e6, "floor_last_run_us": last_floor * 1e6,
        "ended_runs_alive_after_last": last["alive"],
        "descriptors_after_first": first["descriptors"], "descriptors_after_last": last["descriptors"],
        "resident_after_tenth_kib": tenth["resident_kib"], "resident_after_last_kib": last["resident_kib"],
        "resident_growth_per_run_kib": per_run_kib,
    }
    print("{} runs of {} days, {} log lines each, in one process".format(args.runs, DAYS, args.lines))
    print("  sweep {:.2f} s, {:.1f} ms a run".format(run_seconds, figures["per_run_ms"]))
    print("  a log line: first run {:.2f} us, last run {:.2f} us (floor {:.2f} / {:.2f} us)".format(
        first_mod * 1e6, last_mod * 1e6, first_floor * 1e6, last_floor * 1e6))
    print("  ended runs still alive after the last: {}".format(last["alive"]))
    print("  open descriptors: after the first run {}, after the last {}".format(
        first["descriptors"], last["descriptors"]))
    if per_run_kib is not None:
        print("  resident memory: {} KiB after run 10, {} KiB after the last: {:.1f} KiB a run".format(
            tenth["resident_kib"], last["resident_kib"], per_run_kib))
    save_results("sweep", figures)


if __name__ == "__main__":
    main()
