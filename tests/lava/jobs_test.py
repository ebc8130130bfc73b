#!/usr/bin/python3
"""The LAVA files a lab submits, checked as LAVA checks them, and against each other.

- lava/loopcheck.yaml against the dispatcher's test definition schema, and every parameter it
  declares exported by its steps (LAVA sets them as shell variables, which the script would not
  see otherwise);
- every job in lava/jobs/ against LAVA's job schema (strict, as the server validates a
  submission), and every parameter it gives loopcheck.yaml one that the definition declares (LAVA
  takes an unknown one without a word, and the case runs with the default).

Usage: jobs_test.py SOURCE_DIR (exits 1 at the first file that is wrong, naming it)
"""

import pathlib
import re
import sys

import yaml

try:
    from lava_common.schemas import validate as validate_job
    from lava_common.schemas.test.testdef import validate as validate_definition
except ImportError:
    sys.exit("lava_common is missing (scripts/install-deps.sh installs lava-dispatcher)")


def fail(path, message):
    sys.exit("%s: %s" % (path, message))


def main():
    source = pathlib.Path(sys.argv[1])
    definition_path = source / "lava" / "loopcheck.yaml"
    definition = yaml.safe_load(definition_path.read_text())
    try:
        validate_definition(definition)
    except Exception as error:  # voluptuous's Invalid, with the path in its text
        fail(definition_path, "not a valid test definition: %s" % error)
    declared = set(definition["params"])
    exported = set()
    for step in definition["run"]["steps"]:
        match = re.match(r"export\s+(.*)", step)
        if match:
            exported.update(match.group(1).split())
    if declared - exported:
        fail(definition_path, "parameters never exported to the script: %s" % ", ".join(sorted(declared - exported)))
    print("PASS %s" % definition_path.relative_to(source))

    jobs = sorted((source / "lava" / "jobs").glob("*.yaml"))
    if not jobs:
        fail(source / "lava" / "jobs", "no job")
    for path in jobs:
        job = yaml.safe_load(path.read_text())
        try:
            validate_job(job, strict=True)
        except Exception as error:
            fail(path, "LAVA would refuse this job: %s" % error)
        for action in job["actions"]:
            for entry in action.get("test", {}).get("definitions", []):
                if entry.get("path") != "lava/loopcheck.yaml":
                    continue
                unknown = set(entry.get("parameters", {})) - declared
                if unknown:
                    fail(path, "definition %r: parameters loopcheck.yaml does not have: %s"
                         % (entry.get("name"), ", ".join(sorted(unknown))))
        print("PASS %s" % path.relative_to(source))
    return 0


if __name__ == "__main__":
    sys.exit(main())
