"""The product's launcher: hands the process's argument vector to the engine's command line."""
import sys


def main(argv=None):
    from tessaly.vexil import start

    start(list(sys.argv if argv is None else argv))


if __name__ == "__main__":
    main()
