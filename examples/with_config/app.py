"""The program of the sample configuration: edit `message` and save while it runs."""
import os
import time

TICKS = int(os.environ.get("EXAMPLE_TICKS", "60"))


def message():
    return "configured program, first version"


def main():
    for _ in range(TICKS):
        print(message(), flush=True)
        time.sleep(0.5)
    print("done", flush=True)


if __name__ == "__main__":
    main()
