"""The product's launcher: hands the process's argument vector to the engine's command line."""
import sys


def main(argv=None):
    # Loading the engine makes many objects and little garbage: no collections meanwhile (the
    # engine keeps the collector paused until the program starts, then sets its objects aside).
    import gc

    paused = gc.isenabled()
    gc.disable()
    try:
        from tessaly.vexil import start
    finally:
        if paused:
            gc.enable()
    start(list(sys.argv if argv is None else argv))


if __name__ == "__main__":
    main()
