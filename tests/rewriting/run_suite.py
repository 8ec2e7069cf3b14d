"""Runs one module of the standard library's test suite, named on the command line, and prints
the ids of its failing and erroring tests on a last line of its own."""
import importlib
import json
import sys
import unittest

module = importlib.import_module(sys.argv[1])
suite = unittest.defaultTestLoader.loadTestsFromModule(module)
result = unittest.TestResult()
suite.run(result)
print("\nRESULT " + json.dumps({"failures": sorted(test.id() for test, _ in result.failures),
                                "errors": sorted(test.id() for test, _ in result.errors),
                                "run": result.testsRun}), flush=True)
