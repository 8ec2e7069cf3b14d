"""Methods whose frames jump by line from a trace function (`run` gives the events and the outcome)."""
import sys

def marks():
    found = {}
    for number, text in enumerate(open(__file__), 1):
        if "# @" in text:
            found[text.split("# @")[1].strip()] = number
    return found

class Base:
    def __init__(self):
        self.base = True

class Target(Base):
    def __init__(self, n):
        self.log = []  # @i1
        self.log.append(1)  # @i2
        if n:  # @i3
            self.log.append(2)  # @i4
            return
        self.log.append(3)  # @i5

    def method(self):
        """Doc."""
        a = 1  # @m1
        b = 2  # @m2
        return a + b  # @m3

    def calls_super(self):
        x = 1  # @s1
        super().__init__()  # @s2
        return x  # @s3

JUMPS = [
    ("__init__", "i5", "i1", (0,)),
    ("__init__", "i2", "i5", (0,)),
    ("__init__", "i3", "i1", (1,)),
    ("method", "m3", "m1", ()),
    ("method", "m1", "m3", ()),
    ("method", "m2", "def", ()),
    ("calls_super", "s3", "s1", ()),
    ("calls_super", "s1", "s3", ()),
]

def run(name, source, target, args):
    where = marks()
    done = []
    events = []
    def tracer(frame, event, arg):
        if frame.f_code.co_filename != __file__ or frame.f_code.co_name != name:
            return tracer
        events.append((event, frame.f_lineno))
        if event == "line" and frame.f_lineno == where[source] and not done:
            done.append(1)
            to = frame.f_code.co_firstlineno if target == "def" else where[target]
            try:
                frame.f_lineno = to
            except ValueError as error:
                events.append(("error", str(error)))
        return tracer
    sys.settrace(tracer)
    obj = result = None
    try:
        obj = Target(*args) if name == "__init__" else Target(0)
        result = None if name == "__init__" else getattr(obj, name)()
    except Exception as error:
        result = f"{type(error).__name__}: {error}"
    finally:
        sys.settrace(None)
    base = where["i1"]
    return [(e, l - base if isinstance(l, int) else l) for e, l in events], getattr(obj, "log", None), result
