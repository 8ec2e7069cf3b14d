"""The tessaly hot-reloading engine: the top-level package (the engine lives in vexil and fast)."""
