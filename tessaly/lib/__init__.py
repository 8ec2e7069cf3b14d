"""Outside modules of the product that the engine libraries use (environment settings, ...)."""
