"""The start the Python test scripts share: their own options first, then unittest's."""

import argparse
import sys
import unittest


def run_with_options(config, options):
    """Reads each of `options` (all required; --host-name lands in config.host_name) into `config`,
    then runs the test cases of the calling script with the rest of the command line."""
    parser = argparse.ArgumentParser()
    for option in options:
        parser.add_argument(f"--{option}", required=True)
    args, rest = parser.parse_known_args()
    for key, value in vars(args).items():
        setattr(config, key, value)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
