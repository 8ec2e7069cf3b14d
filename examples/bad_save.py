"""What a bad save does: the engine reports it, and the old code runs on until a good one.

Run it with `tessaly run examples/bad_save.py`. While it runs, break `price` (delete its closing
parenthesis, say) and save: the engine prints the SyntaxError with your file and line, and the
program keeps printing the old prices. Mend the line and save again: the new code goes live.
"""
import os
import time

TICKS = int(os.environ.get("EXAMPLE_TICKS", "60"))


def price(quantity):
    return round(quantity * 2.5, 2)


def main():
    for n in range(1, TICKS + 1):
        print(f"{n} items cost {price(n)}", flush=True)
        time.sleep(0.5)
    print("done", flush=True)


if __name__ == "__main__":
    main()
