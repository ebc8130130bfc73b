#!/usr/bin/python3
"""The LAVA side of tests/kernel/run.sh.

lava-job.py render JOB OUT_DIR KERNEL RAMDISK GIT_REPOSITORY
    Writes OUT_DIR/job.yaml, JOB with @KERNEL_URL@, @RAMDISK_URL@ and @LOOPCHECK_GIT@ filled in
    with local files, and OUT_DIR/device.yaml, the device dictionary that LAVA's qemu device type
    template gives for the job's context (arch, cpu, machine, memory, extra_options): lava-run
    renders no template itself. The job's context says how qemu runs, as on a lab's server.

lava-job.py console LOG
    Prints what the guest printed on its console, from lava-run's output LOG ("lvl: target").

lava-job.py results LOG DEFINITION:CASE[=LOW..HIGH]...
    Prints every test case of lava-run's output LOG (its "lvl: results" lines) with its result and
    measurement, then what is missing of the DEFINITION:CASE pairs named and each measurement
    outside the LOW..HIGH given for it; exits 1 when a case failed, an expected one is missing or
    out of its range, or LAVA's own job result is not pass. DEFINITION is the name the job gives a
    definition, without LAVA's "N_" before it.
"""

import pathlib
import sys

import yaml


def device_dictionary(context):
    if context.get("arch") not in ("arm64", "aarch64"):
        sys.exit("lava-job.py: only arm64 jobs are rendered here, not %r" % context.get("arch"))
    options = [
        "-cpu %s" % context.get("cpu", "cortex-a57"),
        "-machine %s" % context.get("machine", "virt"),
        "-nographic",
        "-net nic,model=virtio,macaddr=52:54:00:12:34:58 -net user",
        "-m %s" % context.get("memory", 512),
        "-monitor none",
    ]
    return {
        "constants": {
            "posix": {
                "lava_test_sh_cmd": "/bin/sh",
                "lava_test_results_dir": "/lava-%s",
                "lava_test_shell_file": "~/.bashrc",
            },
            "shutdown-message": "The system is going down for reboot NOW",
            "kernel-start-message": "Linux version [0-9]",
            "default-shell-prompt": "lava-test: # ",
            "spawn_maxread": "4092",
            # One attempt at each action, the boot too: a test must not pass on a second try.
            "failure_retry": 1,
            "boot_retry": 1,
        },
        "parameters": {"pass": None},
        "available_architectures": ["arm64", "aarch64"],
        "actions": {
            "deploy": {
                "connections": {"serial": None},
                "methods": {"tmpfs": None, "image": {"parameters": {"guest": {"size": 512}}}},
            },
            "boot": {
                "connections": {"serial": None},
                "methods": {
                    "qemu": {
                        "parameters": {
                            "command": "qemu-system-aarch64",
                            "options": options,
                            "extra": list(context.get("extra_options", [])),
                        }
                    }
                },
            },
        },
        "timeouts": {
            "actions": {"lava-test-shell": {"minutes": 3}},
            "connections": {"lava-test-shell": {"seconds": 10}},
        },
    }


def render(job_path, out_dir, kernel, ramdisk, repository):
    out = pathlib.Path(out_dir)
    text = pathlib.Path(job_path).read_text()
    for name, value in (
        ("@KERNEL_URL@", "file://" + str(pathlib.Path(kernel).resolve())),
        ("@RAMDISK_URL@", "file://" + str(pathlib.Path(ramdisk).resolve())),
        ("@LOOPCHECK_GIT@", str(pathlib.Path(repository).resolve())),
    ):
        if name not in text:
            sys.exit("lava-job.py: %s has no %s" % (job_path, name))
        text = text.replace(name, value)
    job = yaml.safe_load(text)
    (out / "job.yaml").write_text(text)
    (out / "device.yaml").write_text(yaml.safe_dump(device_dictionary(job.get("context", {}))))
    return 0


def entries(log, level):
    """The messages of lava-run's output at one level ("lvl"), one YAML document a line."""
    for line in pathlib.Path(log).read_text(errors="replace").splitlines():
        if level not in line:
            continue
        try:
            entry = yaml.safe_load(line)
        except yaml.YAMLError:
            continue
        if isinstance(entry, list) and len(entry) == 1:
            entry = entry[0]
        if isinstance(entry, dict) and entry.get("lvl") == level:
            yield entry.get("msg")


def console(log):
    for message in entries(log, "target"):
        # LAVA escapes double quotes in what the guest prints (and drops carriage returns).
        print(message.replace('\\"', '"') if isinstance(message, str) else "")
    return 0


def shown(measurement, units):
    if measurement in (None, ""):
        return ""
    try:
        value = float(measurement)
        measurement = "%d" % value if value.is_integer() else "%s" % measurement
    except ValueError:
        pass
    return ("%s %s" % (measurement, units or "")).strip()


def results(log, expected):
    cases = []
    for message in entries(log, "results"):
        message = message or {}
        definition = str(message.get("definition", ""))
        # "1_no-card": LAVA puts the definition's place before the name the job gave it.
        name = definition.split("_", 1)[1] if definition[:1].isdigit() and "_" in definition else definition
        cases.append((name, str(message.get("case", "")), message))

    failed = False
    for name, case, message in cases:
        result = str(message.get("result", ""))
        if name == "lava":
            # LAVA's own actions: only its verdict on the job counts.
            if case != "job":
                continue
        elif result not in ("pass", "skip"):
            failed = True
        if name == "lava" and result != "pass":
            failed = True
        print("%-16s %-30s %-5s %s" % (name, case, result, shown(message.get("measurement"), message.get("units"))))

    measured = {(name, case): message.get("measurement") for name, case, message in cases}
    for wanted in expected + ["lava:job"]:
        pair, _, bounds = wanted.partition("=")
        name, case = pair.split(":", 1)
        if (name, case) not in measured:
            print("%-16s %-30s missing" % (name, case))
            failed = True
            continue
        if not bounds:
            continue
        low, high = (float(bound) for bound in bounds.split(".."))
        try:
            value = float(measured[(name, case)])
        except (TypeError, ValueError):
            value = None
        if value is None or not low <= value <= high:
            print("%-16s %-30s outside %s: %s" % (name, case, bounds, measured[(name, case)]))
            failed = True
    return 1 if failed else 0


def main():
    if len(sys.argv) >= 7 and sys.argv[1] == "render":
        return render(*sys.argv[2:7])
    if len(sys.argv) == 3 and sys.argv[1] == "console":
        return console(sys.argv[2])
    if len(sys.argv) >= 3 and sys.argv[1] == "results":
        return results(sys.argv[2], sys.argv[3:])
    sys.exit(__doc__.strip())


if __name__ == "__main__":
    sys.exit(main())
