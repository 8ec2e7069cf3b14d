"""Functions of every shape whose trace events, recorded by `record`, must be those python gives."""
import asyncio, functools, sys

def deco(f):
    @functools.wraps(f)
    def wrapper(*a, **k):
        return f(*a, **k)
    return wrapper

def plain(x):
    y = x + 1
    return y

class Base:
    def __init__(self, v):
        self.v = v

    def hello(self):
        return "base"

class Plain(Base):
    """A class."""

    def m(self, x):
        y = x * 2
        return y

    @staticmethod
    def st(a):
        return a

    @deco
    def decorated(self, x):
        return x

    @deco
    @deco
    def twice(self,
              x):
        """Doc."""
        return (x +
                1)

    def uses_super(self):
        r = super().hello()
        return r

    def doc_only(self):
        """Only a docstring."""

    def one_line(self): return 1

    def with_global(self):
        global G
        G = 1
        return G

    def gen(self, n):
        for i in range(n):
            yield i

    async def coro(self, x):
        await asyncio.sleep(0)
        return x

    def nested(self, x):
        def inner(y):
            return y + x
        return inner(1)

    def loop(self, n):
        t = 0
        while n:
            n -= 1
            t += n
        return t

    def tries(self, x):
        try:
            r = 1 / x
        except ZeroDivisionError:
            r = 0
        finally:
            pass
        return r

class Init(Base):
    def __init__(self, v, early=False):
        if early:
            self.v = 0
            return
        if v > 1:
            self.v = v
        else:
            self.v = -v

class InitSuper(Base):
    def __init__(self, v):
        super().__init__(v)
        self.w = v

class InitDoc:
    def __init__(self):
        """Just a doc."""

class InitGlobal:
    def __init__(self, v):
        global G2
        G2 = v

class InitPass:
    def __init__(self): pass

class InitMulti:
    def __init__(self, a,
                 b):
        self.a = (a +
                  b)

from dataclasses import dataclass, field

@dataclass
class DC:
    a: int
    b: int = 2
    def __post_init__(self):
        self.c = self.a + self.b

def run_async(c):
    return asyncio.run(c)

CALLS = [
    ("plain", lambda: plain(1)),
    ("m", lambda: Plain(1).m(2)),
    ("st", lambda: Plain.st(3)),
    ("decorated", lambda: Plain(1).decorated(2)),
    ("twice", lambda: Plain(1).twice(2)),
    ("uses_super", lambda: Plain(1).uses_super()),
    ("doc_only", lambda: Plain(1).doc_only()),
    ("one_line", lambda: Plain(1).one_line()),
    ("with_global", lambda: Plain(1).with_global()),
    ("gen", lambda: list(Plain(1).gen(3))),
    ("coro", lambda: run_async(Plain(1).coro(5))),
    ("nested", lambda: Plain(1).nested(2)),
    ("loop", lambda: Plain(1).loop(3)),
    ("tries", lambda: (Plain(1).tries(0), Plain(1).tries(1))),
    ("init_early", lambda: Init(1, True)),
    ("init_big", lambda: Init(5)),
    ("init_small", lambda: Init(0)),
    ("init_super", lambda: InitSuper(3)),
    ("init_doc", lambda: InitDoc()),
    ("init_global", lambda: InitGlobal(3)),
    ("init_pass", lambda: InitPass()),
    ("init_multi", lambda: InitMulti(1, 2)),
    ("dc", lambda: DC(1)),
]

def record(fn):
    events = []
    here = __file__
    def tracer(frame, event, arg):
        if frame.f_code.co_filename == here and frame.f_code.co_name not in ("<lambda>", "record", "tracer"):
            events.append((frame.f_code.co_name, event, frame.f_lineno))
        return tracer
    sys.settrace(tracer)
    try:
        fn()
    finally:
        sys.settrace(None)
    return events
