"""``python -m tessar_mod_zelmo check [--json] [--timeout SECONDS]``."""
import sys

USAGE = "usage: python -m tessar_mod_zelmo check [--json] [--timeout SECONDS]"


def main(argv):
    if not argv or argv[0] != "check":
        print(USAGE, file=sys.stderr)
        return 2
    from .check import main as check

    return check(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
